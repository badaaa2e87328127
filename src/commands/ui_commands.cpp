#include "commands/ui_commands.hpp"

#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/command_args.hpp"
#include "commands/json_debug.hpp"
#include "core/log.hpp"
#include "core/messages.hpp"
#include "platform/process_exit.hpp"
#include "updater/update_commands.hpp"
#include "util/build_info.hpp"
#include "util/channel.hpp"

namespace corvel {
namespace {

constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultRows = 24;
// Threads of the asynchronous runtime: the updater's operations block on the network, and a few
// may be in flight at once.
constexpr std::size_t kRuntimeThreads = 4;
constexpr const char* kShuttingDownText = "the command layer is shutting down";
// The tag of the page's lines in the log file.
constexpr std::string_view kPageLineTag = "[JS] ";

// Answers its call exactly once. A call dropped unanswered (the layer is shutting down) is rejected,
// so the page's promise never hangs while the agent lives.
class Answer {
 public:
  explicit Answer(Responder respond) : respond_(std::move(respond)) {}
  Answer(Answer&& other) noexcept : respond_(std::exchange(other.respond_, nullptr)) {}
  Answer& operator=(Answer&&) = delete;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (respond_) (*this)(Error{kShuttingDownText});
  }

  // A value the program built: its objects keep their keys in ascending order.
  void operator()(Json value) { (*this)(Result<OrderedJson>(OrderedJson(std::move(value)))); }

  void operator()(Result<OrderedJson> answer) {
    Responder respond = std::exchange(respond_, nullptr);
    if (!respond) return;
    // The responder belongs to the caller; whatever it does must not end a worker thread.
    try {
      respond(std::move(answer));
    } catch (...) {
    }
  }

 private:
  Responder respond_;
};

struct Call {
  std::string name;
  Json args;
  Answer answer;
  bool holds_keystrokes = false;  // counted in Impl::keystrokes_held until it has run
};

// Projects in their object form, each with its keys in field order.
OrderedJson projects_array(const std::vector<ProjectDir>& projects) {
  OrderedJson list = OrderedJson::array();
  for (const auto& project : projects)
    list.push_back(project_to_record(project));
  return list;
}

// Answers of commands that build their value as an object of sorted keys.
Result<OrderedJson> sorted_answer(Result<Json> answer) {
  if (!answer) return Error{answer.error()};
  return OrderedJson(std::move(answer.value()));
}

// A core result without a value of its own: null, or its error text.
template <class T>
Result<Json> null_or_error(const Result<T>& done) {
  if (!done) return Error{done.error()};
  return Json(nullptr);
}

using SyncCommand = Result<OrderedJson> (*)(CoreHolder& core, const CommandArgs& args);

Result<Json> init_app_core(CoreHolder& core, const CommandArgs&) {
  return null_or_error(core.with([](AppCore& c) { c.init(); }));
}

Result<OrderedJson> get_projects(CoreHolder& core, const CommandArgs&) {
  auto list = core.with([](AppCore& c) { return projects_array(c.config().projects); });
  if (!list) return Error{list.error()};
  write_trace_line("get_projects: " + std::to_string(list->size()) + " items");
  return std::move(*list);
}

Result<Json> add_project(CoreHolder& core, const CommandArgs& args) {
  auto project = args.project("project");
  if (!project) return Error{project.error()};
  write_trace_line("add_project: " + project->name);
  auto added = core.with([&](AppCore& c) { return c.add_project(std::move(*project)); });
  if (!added) return Error{added.error()};
  if (!*added) return Error{added->error()};
  return Json(added->value());
}

Result<Json> update_project(CoreHolder& core, const CommandArgs& args) {
  auto name = args.text("name");
  if (!name) return Error{name.error()};
  auto data = args.project("data");
  if (!data) return Error{data.error()};
  auto updated = core.with([&](AppCore& c) { return c.update_project(*name, std::move(*data)); });
  if (!updated) return Error{updated.error()};
  return Json(*updated);
}

Result<Json> delete_project(CoreHolder& core, const CommandArgs& args) {
  auto name = args.text("name");
  if (!name) return Error{name.error()};
  write_trace_line("delete_project: " + *name);
  auto deleted = core.with([&](AppCore& c) { return c.delete_project(*name); });
  if (!deleted) return Error{deleted.error()};
  return Json(*deleted);
}

Result<Json> start_project(CoreHolder& core, const CommandArgs& args) {
  auto name = args.text("name");
  if (!name) return Error{name.error()};
  auto cols = args.optional_number("cols");
  if (!cols) return Error{cols.error()};
  auto rows = args.optional_number("rows");
  if (!rows) return Error{rows.error()};
  auto started = core.with(
      [&](AppCore& c) { return c.start_project(*name, cols->value_or(kDefaultCols), rows->value_or(kDefaultRows)); });
  if (!started) return Error{started.error()};
  // A refused start resolves: the page shows the text.
  if (!*started) return Json{{"error", started->error()}, {"ok", false}};
  return Json{{"ok", true}};
}

Result<Json> stop_project(CoreHolder& core, const CommandArgs& args) {
  auto id = args.optional_text("dirId");
  if (!id) return Error{id.error()};
  return null_or_error(core.with([&](AppCore& c) { c.stop_project(*id); }));
}

Result<Json> send_input(CoreHolder& core, const CommandArgs& args) {
  auto data = args.text("data");
  if (!data) return Error{data.error()};
  auto id = args.optional_text("dirId");
  if (!id) return Error{id.error()};
  return null_or_error(core.with([&](AppCore& c) { c.send_input(*id, *data); }));
}

Result<Json> resize_terminal(CoreHolder& core, const CommandArgs& args) {
  auto cols = args.number("cols");
  if (!cols) return Error{cols.error()};
  auto rows = args.number("rows");
  if (!rows) return Error{rows.error()};
  // The page names the terminal whose size changed: with several sessions, each program gets the
  // size of its own view. Without an id, the first session, as before.
  auto id = args.optional_text("dirId");
  if (!id) return Error{id.error()};
  return null_or_error(core.with([&](AppCore& c) {
    c.resize_session(*id, *cols, *rows);
    // Dropped by the core when it holds no link. The service's message carries no id.
    c.send_to_service(resize_message(*cols, *rows));
  }));
}

Result<OrderedJson> get_running_projects(CoreHolder& core, const CommandArgs&) {
  auto list = core.with([](AppCore& c) { return projects_array(c.get_running_projects()); });
  if (!list) return Error{list.error()};
  return std::move(*list);
}

Result<Json> send_ws_message(CoreHolder& core, const CommandArgs& args) {
  auto message = args.value("msg");
  if (!message) return Error{message.error()};
  write_trace_line("send_ws_message: " + json_debug_text(*message));
  return null_or_error(core.with([&](AppCore& c) { c.send_to_service(*message); }));
}

template <Result<Json> (*command)(CoreHolder&, const CommandArgs&)>
Result<OrderedJson> sorted(CoreHolder& core, const CommandArgs& args) {
  return sorted_answer(command(core, args));
}

// The commands that need the core, run one at a time on the command worker.
const std::unordered_map<std::string, SyncCommand>& sync_commands() {
  // clang-format off
  static const std::unordered_map<std::string, SyncCommand> table = {
      {"init_app", sorted<init_app_core>},
      {"get_projects", get_projects},
      {"add_project", sorted<add_project>},
      {"update_project", sorted<update_project>},
      {"delete_project", sorted<delete_project>},
      {"start_project", sorted<start_project>},
      {"stop_project", sorted<stop_project>},
      {"send_input", sorted<send_input>},
      {"resize_terminal", sorted<resize_terminal>},
      {"get_running_projects", get_running_projects},
      {"send_ws_message", sorted<send_ws_message>},
  };
  // clang-format on
  return table;
}

// Calls that change which sessions run: a keystroke called after one of them must not overtake it.
bool changes_sessions(const std::string& name) {
  return name == "start_project" || name == "stop_project" || name == "delete_project";
}

enum class UpdaterCommand { Check, Download, Restart };

std::optional<UpdaterCommand> updater_command(const std::string& name) {
  if (name == "check_for_update") return UpdaterCommand::Check;
  if (name == "download_update") return UpdaterCommand::Download;
  if (name == "restart_update") return UpdaterCommand::Restart;
  return std::nullopt;
}

// The body of one updater task: reads its own argument, runs the operation outside every lock and
// answers. A successful hand-over ends the process without answering.
void run_updater_command(UpdaterCommand command, const std::string& name, const Json& json, Answer& answer) {
  CommandArgs args(name, json);
  switch (command) {
    case UpdaterCommand::Check: {
      auto current = args.text("currentVersion");
      if (!current) return answer(Error{current.error()});
      return answer(check_for_update_answer(*current));
    }
    case UpdaterCommand::Download: {
      auto url = args.text("url");
      if (!url) return answer(Error{url.error()});
      auto path = download_update(*url);
      if (!path) return answer(Error{path.error()});
      return answer(Json(std::move(*path)));
    }
    case UpdaterCommand::Restart: {
      auto path = args.text("path");
      if (!path) return answer(Error{path.error()});
      auto handed_over = hand_over_to_installer(*path);
      if (!handed_over) return answer(Error{handed_over.error()});
      platform::exit_process(0);
    }
  }
}

}  // namespace

struct UiCommands::Impl {
  std::shared_ptr<CoreHolder> core;
  std::shared_ptr<EventRxState> event_rx;
  ForwarderStarter start_forwarder;

  std::shared_ptr<SessionInputs> inputs;

  std::mutex calls_mutex;  // one Sender is used by one thread at a time; guards keystrokes_held too
  Sender<Call> calls;
  // Calls on the worker that a keystroke must not overtake: session starts and stops, and keystrokes
  // queued behind them. While there are none, a keystroke is typed at once.
  std::size_t keystrokes_held = 0;
  std::jthread worker;

  std::mutex runtime_mutex;
  std::unique_ptr<boost::asio::thread_pool> runtime;  // made on the first updater call

  void work(std::stop_token stop, Receiver<Call> queue) {
    while (auto call = queue.recv()) {
      // Once stopping, the call's Answer rejects it as it goes.
      std::optional<Result<OrderedJson>> result;
      if (!stop.stop_requested()) result = run(*call);
      // Keystrokes may go straight to the sessions again before the caller learns that this call
      // is done, so that one typed right after the answer is never held back.
      if (call->holds_keystrokes) {
        std::lock_guard lock(calls_mutex);
        --keystrokes_held;
      }
      if (result) call->answer(std::move(*result));
    }
  }

  Result<OrderedJson> run(const Call& call) {
    try {
      CommandArgs args(call.name, call.args);
      return sync_commands().at(call.name)(*core, args);
    } catch (const std::exception& e) {
      return Error{std::string("task failed: ") + e.what()};
    } catch (...) {
      return Error{"task failed"};
    }
  }

  void enqueue(Call call) {
    std::lock_guard lock(calls_mutex);
    if (changes_sessions(call.name)) {
      call.holds_keystrokes = true;
      ++keystrokes_held;
    }
    // Unbounded: the caller is the window's main thread, which must never wait here.
    (void)calls.send(std::move(call));
  }

  // Types a keystroke at once, without the core's lock, unless a start or stop of a session called
  // before it still waits on the worker: then it queues behind that call.
  void send_input(Json args, Answer answer) {
    CommandArgs read("send_input", args);
    auto data = read.text("data");
    if (!data) return answer(Error{data.error()});
    auto id = read.optional_text("dirId");
    if (!id) return answer(Error{id.error()});
    bool poisoned = false;
    {
      std::lock_guard lock(calls_mutex);
      if (keystrokes_held > 0) {
        ++keystrokes_held;
        (void)calls.send(Call{"send_input", std::move(args), std::move(answer), true});
        return;
      }
      // Typed under the guard, so that a start or stop called next from another thread is queued
      // only after this keystroke is in its session's input.
      poisoned = core->poisoned();
      if (!poisoned) inputs->send(*id, std::move(*data));
    }
    if (poisoned) return answer(Error{kPoisonedLockText});
    answer(Json(nullptr));
  }

  boost::asio::thread_pool& shared_runtime() {
    std::lock_guard lock(runtime_mutex);
    if (!runtime) runtime = std::make_unique<boost::asio::thread_pool>(kRuntimeThreads);
    return *runtime;
  }

  // Takes the UI event receiver out of its slot and starts the forwarder on it, once. Runs on the
  // calling thread and holds the slot's lock only for that moment: the forwarder then runs even
  // while earlier calls still wait for the core, so a full UI channel cannot keep "init_app" (and
  // with it the core) waiting for ever.
  Status take_event_receiver() {
    auto slot = event_rx->lock();
    if (slot.poisoned()) return Error{kPoisonedLockText};
    if (!slot->has_value()) return Ok{};
    EventReceiver receiver = std::move(**slot);
    slot->reset();
    try {
      start_forwarder(std::move(receiver));
    } catch (...) {
      // Without the forwarder no event would ever reach the page again.
      write_error_line("failed to spawn thread");
      platform::exit_process(101);
    }
    return Ok{};
  }
};

UiCommands::UiCommands(std::shared_ptr<CoreHolder> core, std::shared_ptr<EventRxState> event_rx,
                       ForwarderStarter start_forwarder)
    : impl_(std::make_unique<Impl>()) {
  impl_->core = std::move(core);
  impl_->event_rx = std::move(event_rx);
  impl_->start_forwarder = std::move(start_forwarder);
  {
    // Taken once: the table stays with the core in the holder. Setup holds no other lock yet.
    auto lock = impl_->core->lock();
    impl_->inputs = lock->session_inputs();
  }
  auto [sender, receiver] = unbounded_channel<Call>();
  impl_->calls = std::move(sender);
  impl_->worker = std::jthread([impl = impl_.get(), queue = std::move(receiver)](std::stop_token stop) mutable {
    impl->work(stop, std::move(queue));
  });
}

UiCommands::~UiCommands() {
  impl_->worker.request_stop();
  {
    std::lock_guard lock(impl_->calls_mutex);
    impl_->calls.reset();
  }
  impl_->worker.join();
  std::unique_ptr<boost::asio::thread_pool> runtime;
  {
    std::lock_guard lock(impl_->runtime_mutex);
    runtime.swap(impl_->runtime);
  }
  if (runtime) {
    // Tasks not yet started are dropped, and their calls rejected; running ones finish.
    runtime->stop();
    runtime->join();
  }
}

bool UiCommands::invoke(const std::string& name, Json args, Responder respond) {
  auto command = updater_command(name);
  bool known = command || name == "get_version" || name == "log_to_file" || sync_commands().contains(name);
  // Not ours: the caller answers it.
  if (!known) return false;

  Answer answer(std::move(respond));
  if (name == "get_version") {
    answer(Json(build_info::kVersion));
    return true;
  }
  if (name == "log_to_file") {
    auto message = CommandArgs(name, args).text("msg");
    if (!message) {
      answer(Error{message.error()});
    } else {
      write_log(std::string(kPageLineTag) + *message);
      answer(Json(nullptr));
    }
    return true;
  }
  if (command) {
    boost::asio::post(impl_->shared_runtime(),
                      [command = *command, name, args = std::move(args), answer = std::move(answer)]() mutable {
                        try {
                          run_updater_command(command, name, args, answer);
                        } catch (const std::exception& e) {
                          answer(Error{std::string("task failed: ") + e.what()});
                        } catch (...) {
                          answer(Error{"task failed"});
                        }
                      });
    return true;
  }
  if (name == "send_input") {
    impl_->send_input(std::move(args), std::move(answer));
    return true;
  }
  if (name == "init_app") {
    if (auto taken = impl_->take_event_receiver(); !taken) {
      answer(Error{taken.error()});
      return true;
    }
  }
  impl_->enqueue(Call{name, std::move(args), std::move(answer)});
  return true;
}

}  // namespace corvel
