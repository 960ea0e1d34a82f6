#pragma once
// One spelling per file: Linux file names are case-sensitive, so every
// program names the shared files through these constants.

#include <QLatin1StringView>

namespace kv::files {

inline constexpr QLatin1StringView ClientIni{"KestrelvaneClient.Ini"};
inline constexpr QLatin1StringView AccountsIni{"WFAccounts.ini"};
inline constexpr QLatin1StringView RecruitIni{"Recruit.Ini"};
inline constexpr QLatin1StringView UpdaterIni{"Updater.ini"};
inline constexpr QLatin1StringView ErrorLog{"ErrorLog.txt"};
inline constexpr QLatin1StringView Whitelist{"Whitelist.lst"};
inline constexpr QLatin1StringView Invitations{"Invitations.lst"};
inline constexpr QLatin1StringView ToDelete{"ToDelete.lst"};
inline constexpr QLatin1StringView TrustList{"Trust.WF"};
inline constexpr QLatin1StringView Information{"Information.rtf"};
inline constexpr QLatin1StringView RecruitMessage{"recruit-1.txt"};

// Program names as the other programs start them.
inline constexpr QLatin1StringView ClientProgram{"KestrelvaneClient"};
inline constexpr QLatin1StringView ConfigureProgram{"Configure"};
inline constexpr QLatin1StringView ReplywardProgram{"Replyward"};
inline constexpr QLatin1StringView UpdaterProgram{"UpdateKestrelvane"};
inline constexpr QLatin1StringView AnnounceProgram{"Announce"};

} // namespace kv::files
