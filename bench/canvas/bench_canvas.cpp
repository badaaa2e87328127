// Throughput of the terminal canvas on typical console streams, fed in 16 KiB pieces as the
// session delivers them, beside two peers fed the same pieces: libvterm, a full terminal state
// machine, and ansi2txt (package colorized-logs), a plain escape stripper run as a process.
// After the runs it prints a side-by-side table in MB/s (1 MB = 10^6 bytes); the canvas figures
// are the median of three repetitions, as the machine may be busy with other work.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/terminal_canvas.hpp"

extern char** environ;

namespace corvel {
namespace {

constexpr std::size_t kPiece = std::size_t{16} * 1024;
constexpr std::size_t kMB = std::size_t{1000} * 1000;
constexpr const char* kAnsi2txt = "/usr/bin/ansi2txt";

struct Stream {
  std::string id;
  std::string title;
  std::string bytes;
  std::vector<std::string_view> pieces;
};

// Length of the longest prefix of piece that does not end inside a UTF-8 character.
std::size_t whole_characters_prefix(std::string_view piece) {
  std::size_t end = piece.size();
  std::size_t lead = end;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(piece[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead == 0) return end;
  auto c = static_cast<unsigned char>(piece[lead - 1]);
  std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return end - (lead - 1) >= need ? end : lead - 1;
}

// 16 KiB pieces; for text, each ends on a whole character as the session's reader makes them.
std::vector<std::string_view> cut_pieces(const std::string& bytes, bool whole_characters) {
  std::vector<std::string_view> pieces;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, kPiece);
    if (whole_characters) {
      std::size_t n = whole_characters_prefix(piece);
      if (n > 0) piece = piece.substr(0, n);
    }
    pieces.push_back(piece);
    rest.remove_prefix(piece.size());
  }
  return pieces;
}

class Words {
 public:
  explicit Words(std::uint32_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return rng_() % n; }
  std::string word() {
    static const char* const kWords[] = {"core",  "canvas", "session", "link",   "parser", "config",
                                         "tokio", "serde",  "widget",  "render", "buffer", "socket"};
    return kWords[below(12)];
  }
  std::string number(std::size_t n) { return std::to_string(below(n)); }
  std::string path() { return "src/" + word() + "/" + word() + "_" + word() + ".cpp"; }

 private:
  std::mt19937 rng_;
};

// Many short lines with colour codes, as compilers, test runners and loggers write them.
std::string build_log(std::size_t size) {
  Words w(1);
  std::string s;
  while (s.size() < size) {
    switch (w.below(6)) {
      case 0:
        s += "\x1b[1m\x1b[32m   Compiling\x1b[0m " + w.word() + "-" + w.word() + " v0." + w.number(20) + "." +
             w.number(10) + "\r\n";
        break;
      case 1:
        s += "[" + w.number(100) + "%] \x1b[32mBuilding CXX object " + w.path() + ".o\x1b[0m\r\n";
        break;
      case 2:
        s += "\x1b[01m\x1b[K" + w.path() + ":" + w.number(900) + ":" + w.number(80) +
             ":\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused variable \xe2\x80\x98" + w.word() +
             "\xe2\x80\x99 [\x1b[01;35m\x1b[K-Wunused-variable\x1b[m\x1b[K]\r\n";
        break;
      case 3:
        s += "\x1b[2m2026-12-17T04:" + w.number(60) + ":" + w.number(60) + "Z\x1b[0m \x1b[32m INFO\x1b[0m " + w.word() +
             ": request took " + w.number(500) + "ms\r\n";
        break;
      case 4:
        s += "test " + w.word() + "::" + w.word() + "_" + w.word() + " ... \x1b[32mok\x1b[0m\r\n";
        break;
      default:
        s += "  \x1b[1;34m-->\x1b[0m " + w.path() + ":" + w.number(300) + "\r\n";
        break;
    }
  }
  return s;
}

// A full-screen program (top-like): alternate screen, cursor home and erase, a cursor move per
// row with colours and erase-to-end-of-line, and small partial updates between full frames.
std::string full_screen(std::size_t size) {
  Words w(2);
  std::string s = "\x1b[?1049h\x1b[22;0;0t\x1b[1;24r\x1b(B\x1b[m\x1b[4l\x1b[?7h\x1b[?1h\x1b=\x1b[?25l";
  for (int frame = 0; s.size() < size; ++frame) {
    s += frame % 10 == 0 ? "\x1b[H\x1b[2J" : "\x1b[H";
    s += "top - 04:" + w.number(60) + ":" + w.number(60) + " up 3 days,  load average: 0." + w.number(99) + ", 0." +
         w.number(99) + "\x1b[K\r\n";
    s += "Tasks: \x1b[1m" + w.number(400) + "\x1b[m total,   \x1b[1m" + w.number(9) + "\x1b[m running\x1b[K\r\n";
    s += "\x1b[7m    PID USER      PR  NI    VIRT    RES  %CPU  %MEM     TIME+ COMMAND           \x1b[m\r\n";
    for (int row = 4; row <= 24; ++row) {
      s += "\x1b[" + std::to_string(row) + ";1H";
      if (row % 5 == 0) s += "\x1b[1;32m";
      s += "  " + w.number(99999) + " user      20   0  " + w.number(999999) + "  " + w.number(99999) + "  " +
           w.number(100) + "." + w.number(10) + "   " + w.number(10) + ".1   0:" + w.number(60) + ".00 " + w.word() +
           "\x1b[m\x1b[K";
    }
    for (int update = 0; update < 20; ++update) {
      s += "\x1b[" + std::to_string(4 + w.below(21)) + ";" + std::to_string(40 + w.below(20)) + "H\x1b[1m" +
           w.number(100) + "." + w.number(10) + "\x1b[m";
    }
  }
  return s;
}

// A progress bar redrawn with carriage returns and never a line feed.
std::string progress_bar(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) {
    std::size_t done = i % 1001;
    std::size_t filled = done / 40;
    s += '\r';
    s += std::to_string(done / 10);
    s += "%|";
    for (std::size_t k = 0; k < 25; ++k)
      s += k < filled ? "\xe2\x96\x88" : " ";
    s += "| " + std::to_string(done) + "/1000 [00:12<00:15, " + std::to_string(30 + i % 70) + ".5it/s]";
  }
  return s;
}

std::string random_bytes(std::size_t size) {
  std::mt19937_64 rng(3);
  std::string s(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k)
      s[i + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

std::vector<Stream>& streams() {
  static std::vector<Stream> all = [] {
    std::vector<Stream> v;
    v.push_back({"build_log", "build log", build_log(10 * kMB), {}});
    v.push_back({"full_screen", "full-screen program", full_screen(10 * kMB), {}});
    v.push_back({"progress_10MB", "progress bar 10 MB", progress_bar(10 * kMB), {}});
    v.push_back({"progress_100MB", "progress bar 100 MB", progress_bar(100 * kMB), {}});
    v.push_back({"random", "random bytes", random_bytes(10 * kMB), {}});
    for (Stream& s : v)
      s.pieces = cut_pieces(s.bytes, s.id != "random");
    return v;
  }();
  return all;
}

// Each piece is first copied into a read buffer, as the session's reader receives it from the
// pseudo-terminal: the consumer then finds it freshly written, whatever the stream's size.
class ReadBuffer {
 public:
  std::string_view receive(std::string_view piece) {
    std::memcpy(buffer_, piece.data(), piece.size());
    return {buffer_, piece.size()};
  }

 private:
  char buffer_[kPiece];
};

void run_canvas(benchmark::State& state, const Stream& stream, bool raw) {
  ReadBuffer reader;
  for (auto _ : state) {
    TerminalCanvas canvas(raw);
    for (std::string_view piece : stream.pieces)
      canvas.feed(reader.receive(piece));
    auto changes = canvas.take_changes();
    benchmark::DoNotOptimize(changes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}

void discard_output(const char*, std::size_t, void*) {}

void run_libvterm(benchmark::State& state, const Stream& stream) {
  ReadBuffer reader;
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &discard_output, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (std::string_view piece : stream.pieces) {
      std::string_view received = reader.receive(piece);
      vterm_input_write(vt, received.data(), received.size());
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}

// One ansi2txt process per iteration, its input written through a pipe in the same pieces and
// its output thrown away; the time is wall time until it has exited.
void run_ansi2txt(benchmark::State& state, const Stream& stream) {
  for (auto _ : state) {
    int in[2];
    if (pipe(in) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(kAnsi2txt), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, kAnsi2txt, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (spawned != 0) {
      close(in[1]);
      state.SkipWithError("cannot start /usr/bin/ansi2txt");
      return;
    }
    for (std::string_view piece : stream.pieces) {
      while (!piece.empty()) {
        ssize_t n = write(in[1], piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}

// Console output as usual, and each run's throughput kept for the table.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Repeated runs report their median; single runs their one result.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mb_per_s[run.run_name.function_name] = it->second.value / kMB;
      time_per_run[run.run_name.function_name] = run.GetAdjustedRealTime();  // every run is in ms
    }
  }
  std::map<std::string, double> mb_per_s;
  std::map<std::string, double> time_per_run;
};

void print_table(const CollectingReporter& r) {
  auto get = [](const std::map<std::string, double>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0.0 : it->second;
  };
  std::printf("\nCanvas throughput beside its peers, same streams in the same 16 KiB pieces (MB/s, 1 MB = 10^6 B)\n");
  std::printf("%-22s %-10s %10s %14s %8s %14s %8s\n", "stream", "mode", "canvas", "libvterm", "ratio", "ansi2txt",
              "ratio");
  double slowest = 0;
  double worst_vterm_ratio = 0;
  bool first = true;
  for (const Stream& s : streams()) {
    double vterm = get(r.mb_per_s, "libvterm/" + s.id);
    double a2t = get(r.mb_per_s, "ansi2txt/" + s.id);
    for (const char* mode : {"raw", "optimized"}) {
      double ours = get(r.mb_per_s, "canvas/" + s.id + "/" + mode);
      double rv = vterm > 0 ? ours / vterm : 0;
      double ra = a2t > 0 ? ours / a2t : 0;
      std::printf("%-22s %-10s %10.0f %14.1f %7.1fx %14.1f %7.1fx\n", s.title.c_str(), mode, ours, vterm, rv, a2t, ra);
      if (first || ours < slowest) slowest = ours;
      if (first || rv < worst_vterm_ratio) worst_vterm_ratio = rv;
      first = false;
    }
  }
  std::printf("\nSlowest canvas stream: %.0f MB/s (goal: at least 400)\n", slowest);
  std::printf("Smallest ratio over libvterm: %.1fx (goal: at least 10x)\n", worst_vterm_ratio);
  for (const char* mode : {"raw", "optimized"}) {
    double t10 = get(r.time_per_run, std::string("canvas/progress_10MB/") + mode);
    double t100 = get(r.time_per_run, std::string("canvas/progress_100MB/") + mode);
    std::printf("Progress bar %-9s: 100 MB takes %.1fx the time of 10 MB (goal: within 12x)\n", mode,
                t10 > 0 ? t100 / t10 : 0.0);
  }
}

}  // namespace
}  // namespace corvel

int main(int argc, char** argv) {
  using namespace corvel;
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const Stream& s : streams()) {
    for (bool raw : {true, false}) {
      benchmark::RegisterBenchmark(("canvas/" + s.id + (raw ? "/raw" : "/optimized")).c_str(),
                                   [&s, raw](benchmark::State& st) { run_canvas(st, s, raw); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
    }
  }
  for (const Stream& s : streams()) {
    benchmark::RegisterBenchmark(("libvterm/" + s.id).c_str(), [&s](benchmark::State& st) { run_libvterm(st, s); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ansi2txt/" + s.id).c_str(), [&s](benchmark::State& st) { run_ansi2txt(st, s); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter);
  benchmark::Shutdown();
  return 0;
}
