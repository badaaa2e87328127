#include "core_fixture.hpp"

#include <fstream>
#include <sstream>

namespace corvel::testing {

std::string TestEnvironment::log_text() const {
  std::ifstream in(log_file());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void TestEnvironment::write_config(const std::string& yaml) const {
  std::ofstream(dir_ / "config.yaml") << yaml;
}

EventCollector::EventCollector(EventReceiver receiver) : receiver_(std::move(receiver)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto got = receiver_.recv_timeout(20ms);
      if (got.status == RecvStatus::Disconnected) break;
      if (!got.ok()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*got.value));
    }
  });
}

EventCollector::~EventCollector() {
  stop_ = true;
  thread_.join();
}

std::vector<AppEvent> EventCollector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventCollector::names() const {
  std::vector<std::string> out;
  for (const auto& event : events())
    out.emplace_back(event_name(event));
  return out;
}

std::vector<std::string> EventCollector::names_without_output() const {
  std::vector<std::string> out;
  for (const auto& event : events()) {
    if (!std::holds_alternative<events::PtyOutput>(event)) out.emplace_back(event_name(event));
  }
  return out;
}

bool EventCollector::wait_until(const std::function<bool(const std::vector<AppEvent>&)>& done,
                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(events())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done(events());
}

void EventCollector::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void EventCollector::pause() {
  paused_ = true;
}

std::vector<std::optional<Json>> ChannelLink::take_all() {
  std::vector<std::optional<Json>> out;
  for (;;) {
    auto taken = outgoing->take();
    if (taken.kind == Outbox::Taken::Kind::Text) {
      out.emplace_back(Json::parse(taken.text));
      outgoing->written(taken.ticket);
    } else if (taken.kind == Outbox::Taken::Kind::Stop) {
      out.emplace_back(std::nullopt);
    } else {
      return out;
    }
  }
}

std::vector<Json> ChannelLink::take_messages() {
  std::vector<Json> out;
  for (auto& each : take_all()) {
    if (each) out.push_back(std::move(*each));
  }
  return out;
}

ChannelLink attach_channel_link(AppCore& core, std::size_t limit_bytes) {
  auto outbox = std::make_shared<Outbox>(limit_bytes);
  auto [event_tx, event_rx] = unbounded_channel<WsEvent>();
  core.attach_link(WsClient(outbox), std::move(event_rx));
  return ChannelLink{std::move(outbox), std::move(event_tx)};
}

bool poll_until(AppCore& core, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    core.poll();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string screen_of(const AppCore& core, const std::string& id) {
  auto it = core.sessions().find(id);
  if (it == core.sessions().end()) return {};
  std::string out;
  for (const auto& line : it->second.canvas.snapshot()) {
    out += line;
    out += '\n';
  }
  return out;
}

ProjectDir make_project(std::string name, std::string command, std::optional<std::string> id,
                        std::optional<std::string> args, std::uint8_t mode) {
  ProjectDir project;
  project.id = std::move(id);
  project.name = std::move(name);
  project.path = std::filesystem::current_path().string();
  project.command = std::move(command);
  project.args = std::move(args);
  project.streaming_mode = mode;
  return project;
}

std::vector<std::string> types_of(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages)
    out.push_back(message.value("type", std::string()));
  return out;
}

}  // namespace corvel::testing
