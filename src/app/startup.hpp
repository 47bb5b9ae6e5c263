#pragma once
// Running the agent: the runtime and the main start-up sequence.
#include <boost/asio/awaitable.hpp>

namespace corvane::app {

// Builds the runtime and runs the agent; returns only with a failure status.
int start_main_runtime();

boost::asio::awaitable<void> async_main();

}  // namespace corvane::app
