#include "platform/thread_stack.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

namespace corvel::platform {
namespace {

struct Start {
  std::function<void()> body;
  std::string name;
};

void* thread_main(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body) {
  Start start{std::move(body), name};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  pthread_join(thread, nullptr);
  return Ok{};
}

}  // namespace corvel::platform
