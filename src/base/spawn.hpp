#pragma once
// The one way to start a task of its own: a failure is logged with the
// task's name and ends only that task, so no exception ever reaches
// io_context::run.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"

namespace wendrift::async {

void logTaskFailure(const Logger& log, std::string_view name, std::exception_ptr error);
// Where failures of tasks spawned without a logger of their own go.
void setTaskFailureLog(Logger log);
Logger taskFailureLog();

template <class Exec, class T>
void spawn(Exec&& ex, std::string name, Task<T> task, Logger log) {
  asio::co_spawn(std::forward<Exec>(ex), std::move(task),
                 [name = std::move(name), log = std::move(log)](std::exception_ptr error, auto&&...) {
                   if (error) logTaskFailure(log, name, error);
                 });
}

template <class Exec, class T>
void spawn(Exec&& ex, std::string name, Task<T> task) {
  async::spawn(std::forward<Exec>(ex), std::move(name), std::move(task), taskFailureLog());
}

}  // namespace wendrift::async
