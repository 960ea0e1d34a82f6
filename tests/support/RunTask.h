#pragma once
// Runs a coroutine to its end from a test, with the event loop turning, and
// hands back its result or rethrows its exception. (QCoro's own waitFor
// never returns when the task throws.)

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace kvtest {

template <typename T>
T runTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto wrapper = [](QCoro::Task<T> t, std::exception_ptr *e) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                *e = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper(std::move(task), &error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto wrapper = [](QCoro::Task<T> t, std::optional<T> *r, std::exception_ptr *e) -> QCoro::Task<> {
            try {
                r->emplace(co_await std::move(t));
            } catch (...) {
                *e = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper(std::move(task), &result, &error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace kvtest
