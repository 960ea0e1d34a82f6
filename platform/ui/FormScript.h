#pragma once
// Test runs drive a program's own windows from a script: when
// KESTRELVANE_TEST_FORMS names a file, each of its lines is one step, run in
// order as soon as a visible window of that name exists and no modal dialog
// over it keeps the user from it:
//
//   <window> set <child>=<text>     types the text into an edit box
//   <window> click <child>          presses a button
//   <window> check <list>=<item>    toggles an item's check mark
//   <window> select <list>=<item>   marks the list's rows that show the text
//                                   (in any column), and only them
//   <window> has <list>=<item>      waits until a row of the list shows it
//   <window> close                  closes the window
//   <window> wait <ms>              waits while the window is shown
//
// Each step done is appended to the file's name plus ".log".

namespace kv {

// Returns whether a script was installed.
bool installFormScriptFromEnvironment();

} // namespace kv
