// The link's outbox: a bound in bytes on what waits to be sent, stale state replaced by the newest,
// every one-off kept in order.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/outbox.hpp"

namespace corvel {
namespace {

OutgoingMessage one_off(std::string text) {
  return {std::move(text), OutgoingKind::OneOff, {}};
}
OutgoingMessage latest(std::string key, std::string text) {
  return {std::move(text), OutgoingKind::Latest, std::move(key)};
}
OutgoingMessage diff(std::string session, std::string text) {
  return {std::move(text), OutgoingKind::Diff, std::move(session)};
}
OutgoingMessage snapshot(std::string session, std::string text) {
  return {std::move(text), OutgoingKind::Snapshot, std::move(session)};
}

// Takes every text that waits, as the writer would, marking each as written; "<stop>" for a stop.
std::vector<std::string> drain(Outbox& outbox) {
  std::vector<std::string> out;
  for (;;) {
    auto taken = outbox.take();
    if (taken.kind == Outbox::Taken::Kind::Text) {
      out.push_back(taken.text);
      outbox.written(taken.ticket);
    } else if (taken.kind == Outbox::Taken::Kind::Stop) {
      out.emplace_back("<stop>");
    } else {
      return out;
    }
  }
}

TEST(Outbox, MessagesAreSortedByWhatTheyStandFor) {
  struct Case {
    const char* message;
    OutgoingKind kind;
    const char* key;
  } cases[] = {
      {R"({"type":"dirs","dirs":[]})", OutgoingKind::Latest, "dirs"},
      {R"({"type":"sync_dirs","dirs":[]})", OutgoingKind::Latest, "sync_dirs"},
      {R"({"type":"pty_status","status":"running","dir_id":"a"})", OutgoingKind::Latest, "pty_status\na"},
      {R"({"type":"pty_status","status":"stopped","dir_id":""})", OutgoingKind::Latest, "pty_status\n"},
      {R"({"type":"streaming_mode","dir_id":"a","mode":1})", OutgoingKind::Latest, "streaming_mode\na"},
      {R"({"type":"output","canvas":"diff","dir_id":"a","rows":{}})", OutgoingKind::Diff, "a"},
      {R"({"type":"output","canvas":"full","dir_id":"a","lines":[]})", OutgoingKind::Snapshot, "a"},
      // Everything else stands for itself.
      {R"({"type":"auth","machine_id":"m","role":"assistant"})", OutgoingKind::OneOff, ""},
      {R"({"type":"add_quick_cmd","command":"ls","name":"ls"})", OutgoingKind::OneOff, ""},
      {R"({"type":"resize","cols":80,"rows":24})", OutgoingKind::OneOff, ""},
      {R"({"type":"pty_status","status":"running"})", OutgoingKind::OneOff, ""},  // no id to key it by
      {R"({"type":"output","canvas":"other","dir_id":"a"})", OutgoingKind::OneOff, ""},
      {R"({"type":5})", OutgoingKind::OneOff, ""},
      {R"([1,2])", OutgoingKind::OneOff, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto sorted = classify_outgoing(Json::parse(c.message), "text");
    EXPECT_EQ(sorted.text, "text");
    EXPECT_EQ(sorted.kind, c.kind);
    EXPECT_EQ(sorted.key, c.key);
  }
}

TEST(Outbox, NewestStateReplacesTheWaitingOneAndOneOffsKeepTheirOrder) {
  Outbox outbox(1 << 20);
  outbox.push(latest("dirs", "dirs 1"));
  outbox.push(one_off("a"));
  outbox.push(latest("pty_status\nx", "x running"));
  outbox.push(latest("dirs", "dirs 2"));
  outbox.push(one_off("b"));
  outbox.push(latest("pty_status\ny", "y running"));
  outbox.push(latest("pty_status\nx", "x stopped"));
  outbox.push(one_off("a"));  // the same text twice is two messages
  outbox.push_stop();
  outbox.push(latest("dirs", "dirs 3"));  // after the stop: behind it, the old one is gone
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"a", "b", "y running", "x stopped", "a", "<stop>", "dirs 3"}));

  // A state message that is already in flight is not taken back: the next one queues anew.
  outbox.push(latest("dirs", "dirs 4"));
  auto in_flight = outbox.take();
  outbox.push(latest("dirs", "dirs 5"));
  outbox.written(in_flight.ticket);
  EXPECT_EQ(in_flight.text, "dirs 4");
  EXPECT_EQ(drain(outbox), std::vector<std::string>{"dirs 5"});
}

TEST(Outbox, SnapshotReplacesEveryWaitingPieceOfItsSessionOnly) {
  Outbox outbox(1 << 20);
  outbox.push(snapshot("x", "x full 1"));
  outbox.push(diff("x", "x diff 1"));
  outbox.push(diff("y", "y diff 1"));
  outbox.push(one_off("a"));
  outbox.push(diff("x", "x diff 2"));
  outbox.push(snapshot("x", "x full 2"));
  outbox.push(diff("x", "x diff 3"));
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"y diff 1", "a", "x full 2", "x diff 3"}));
  EXPECT_TRUE(outbox.take_refresh_requests().empty());
}

// Lost diffs used to leave the phone with a screen it could never repair; now the session is named
// for a snapshot, once the link has room again, and its diffs wait for that snapshot.
TEST(Outbox, DiffsMakeRoomAndTheirSessionsAreAskedForWhole) {
  Outbox outbox(100);
  const std::string ten(10, '.');
  outbox.push(diff("x", "x1" + ten));  // 12 bytes each
  outbox.push(diff("y", "y1" + ten));
  outbox.push(one_off("a" + ten));  // 11
  outbox.push(diff("x", "x2" + ten));
  EXPECT_EQ(outbox.held_bytes(), 47u);
  // 60 more bytes do not fit: x is dropped whole (it came first), y is kept.
  EXPECT_EQ(outbox.push(one_off(std::string(60, 'b'))), Outbox::Pushed::Queued);
  EXPECT_EQ(outbox.held_bytes(), 83u);
  // While x waits for its snapshot, its diffs are stale at once.
  EXPECT_EQ(outbox.push(diff("x", "x3" + ten)), Outbox::Pushed::Dropped);
  // Not yet: the link holds more than half of its bound.
  EXPECT_TRUE(outbox.take_refresh_requests().empty());

  auto sent = drain(outbox);
  EXPECT_EQ(sent, (std::vector<std::string>{"y1" + ten, "a" + ten, std::string(60, 'b')}));
  EXPECT_EQ(outbox.take_refresh_requests(), std::vector<std::string>{"x"});
  EXPECT_TRUE(outbox.take_refresh_requests().empty());  // named once
  outbox.push(snapshot("x", "x whole"));
  outbox.push(diff("x", "x4"));
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"x whole", "x4"}));
}

TEST(Outbox, OnlyOneOffsLeftAtTheBoundDeclaresTheConnectionDead) {
  struct Case {
    const char* name;
    bool connected;
    bool in_flight;
    Outbox::Pushed pushed;  // what happens to 40 more bytes with 70 of 100 held
    bool overflowed;
  } cases[] = {
      // The text in flight goes with the dead connection, which makes room.
      {"connected, writing", true, true, Outbox::Pushed::Queued, true},
      // What waits stays for the next connection: no room.
      {"connected, idle", true, false, Outbox::Pushed::Refused, true},
      {"no connection", false, true, Outbox::Pushed::Refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(100);
    if (c.connected) outbox.connection_up();
    std::optional<Outbox::Taken> writing;
    if (c.in_flight) {
      outbox.push(one_off(std::string(35, 'w')));
      writing = outbox.take();
    }
    outbox.push(one_off(std::string(c.in_flight ? 35 : 70, 'q')));
    EXPECT_EQ(outbox.held_bytes(), 70u);
    EXPECT_EQ(outbox.push(one_off(std::string(40, 'n'))), c.pushed);
    EXPECT_EQ(outbox.overflowed(), c.overflowed);
    EXPECT_LE(outbox.held_bytes(), 100u);
    if (writing) outbox.written(writing->ticket);  // too late to count twice
    EXPECT_LE(outbox.held_bytes(), 100u);
    outbox.connection_down();
    EXPECT_FALSE(outbox.overflowed());
  }
}

// A large screen used to end a healthy connection: a diff that came while the one before it was
// still being written, or a snapshot larger than the bound on its own, left the outbox nothing it
// could drop. A screen that does not fit is dropped instead, and its session is named for a
// snapshot once there is room for the screen that did not fit.
TEST(Outbox, AScreenThatDoesNotFitIsDroppedAndAskedForWholeWhenThereIsRoom) {
  struct Case {
    const char* name;
    bool writing;           // 60 bytes of the same session in flight
    OutgoingMessage large;  // what comes next
  } cases[] = {
      {"a diff while the one before is written", true, diff("x", std::string(60, 'd'))},
      {"a snapshot while a diff is written", true, snapshot("x", std::string(60, 's'))},
      {"a snapshot larger than the bound, idle", false, snapshot("x", std::string(150, 's'))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox(100);
    outbox.connection_up();
    std::optional<Outbox::Taken> writing;
    if (c.writing) {
      outbox.push(diff("x", std::string(60, 'w')));
      writing = outbox.take();
    }
    EXPECT_EQ(outbox.push(std::move(c.large)), Outbox::Pushed::Dropped);
    EXPECT_FALSE(outbox.overflowed());
    EXPECT_EQ(outbox.push(diff("x", "later")), Outbox::Pushed::Dropped);  // builds on what was lost
    EXPECT_EQ(outbox.push(one_off("a")), Outbox::Pushed::Queued);
    EXPECT_FALSE(outbox.overflowed());
    EXPECT_TRUE(outbox.take_refresh_requests().empty());  // no room yet for the screen that was dropped
    if (writing) outbox.written(writing->ticket);
    EXPECT_EQ(drain(outbox), std::vector<std::string>{"a"});
    EXPECT_EQ(outbox.take_refresh_requests(), std::vector<std::string>{"x"});
    EXPECT_EQ(outbox.push(snapshot("x", "x whole")), Outbox::Pushed::Queued);
    EXPECT_EQ(drain(outbox), std::vector<std::string>{"x whole"});
  }
}

TEST(Outbox, BoundHoldsAndOneOffsKeepTheirOrderUnderAnyMix) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Outbox outbox(2000);
    outbox.connection_up();
    std::vector<std::string> one_offs_queued;
    std::vector<std::string> one_offs_sent;
    std::optional<Outbox::Taken> writing;
    for (int step = 0; step < 2000; ++step) {
      const int what = static_cast<int>(random() % 10);
      const std::string body(random() % 300, 'x');
      const std::string id = std::to_string(random() % 3);
      if (what < 3) {
        std::string text = "o" + std::to_string(step) + body;
        if (outbox.push(one_off(text)) == Outbox::Pushed::Queued) one_offs_queued.push_back(text);
      } else if (what < 5) {
        outbox.push(latest("k" + id, "l" + body));
      } else if (what < 8) {
        const bool was_overflowed = outbox.overflowed();
        outbox.push(what < 7 ? diff(id, "d" + body) : snapshot(id, "s" + body));
        ASSERT_EQ(outbox.overflowed(), was_overflowed) << "a screen declared the connection dead";
      } else {
        if (writing) outbox.written(writing->ticket);
        writing.reset();
        if (what == 9 && !outbox.overflowed()) {
          auto taken = outbox.take();
          if (taken.kind == Outbox::Taken::Kind::Text) {
            if (taken.text[0] == 'o') one_offs_sent.push_back(taken.text);
            writing = std::move(taken);
          }
        }
      }
      ASSERT_LE(outbox.held_bytes(), 2000u);
      if (outbox.overflowed()) {  // the link drops the connection and dials again
        outbox.connection_down();
        outbox.connection_up();
        writing.reset();
      }
    }
    for (auto& text : drain(outbox))
      if (text[0] == 'o') one_offs_sent.push_back(text);
    EXPECT_EQ(one_offs_sent, one_offs_queued);
  }
}

TEST(Outbox, ClosedOutboxTakesNothing) {
  Outbox outbox(100);
  outbox.push(one_off("a"));
  outbox.close();
  EXPECT_EQ(outbox.push(one_off("b")), Outbox::Pushed::Closed);
  outbox.push_stop();
  EXPECT_EQ(outbox.take().kind, Outbox::Taken::Kind::Closed);
  EXPECT_EQ(outbox.held_bytes(), 0u);
}

}  // namespace
}  // namespace corvel
