/*
 * Checks logging through a record sink that collects what is delivered. A message takes two steps:
 * tovi_rekka_fatal or tovi_trc_msg makes a handle, then the matching log call adds place and
 * component and passes the record to the current sink. All threads share the sink and the trace
 * level, so the fixture installs its sink before a test and afterwards restores the old one and
 * sets the level to 0. The two tests without the fixture restore the sink themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovi/tovi.h"

namespace {

// Captures every record for the duration of a test.
class ToviTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = tovi::SetRecordSink([this](const tovi::Record& record) {
      // Records may arrive from several threads at once, as in the thread test below.
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  void TearDown() override {
    // The sink holds this, so it must be replaced before the fixture is destroyed. This also
    // removes a sink that the test itself installed.
    tovi::SetRecordSink(previous_);
    tovi::SetTraceLevel(0);
  }

  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::vector<tovi::Record> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const auto& record : Records()) messages.push_back(record.message);
    return messages;
  }

  tovi::RecordSink previous_;
  std::mutex mutex_;
  std::vector<tovi::Record> records_;
};

TEST_F(ToviTest, FatalRecordCarriesEveryField) {
  tovi_rekka_log("src/tinctastub.cpp", 42, "velt::iface::tincta::ServerStub::Receive", "TINCTA",
                 tovi_rekka_fatal(1, 11504, "Unsupported method"));
  auto records = Records();
  // Stops the test here if nothing arrived, since the lines below index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "fatal");
  EXPECT_EQ(records[0].severity, 1);
  EXPECT_EQ(records[0].code, 11504);
  EXPECT_EQ(records[0].sourceFile, "src/tinctastub.cpp");
  EXPECT_EQ(records[0].line, 42);
  EXPECT_EQ(records[0].function, "velt::iface::tincta::ServerStub::Receive");
  EXPECT_EQ(records[0].component, "TINCTA");
  EXPECT_EQ(records[0].message, "Unsupported method");
}

// Outside text reaches the message verbatim, however many conversions it holds.
TEST_F(ToviTest, FormatsComeOutRight) {
  // Read as a format a second time, this would fetch arguments that were never passed, and %n
  // would write through one.
  const char* hostile = "100% %s %d %n %%";
  tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "Value is not a SheetSide: %s", hostile));
  tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "%s", hostile));
  tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "id %d of %s", 7, "x"));
  // A fixed-size buffer would cut this text. The temporary string lives until the whole statement
  // ends, so its pointer is valid for both calls.
  tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "%s", std::string(5000, 'y').c_str()));
  tovi_trc_log("f", 1, "g", "C", tovi_trc_msg(hostile));
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], std::string("Value is not a SheetSide: ") + hostile);
  EXPECT_EQ(messages[1], hostile);
  EXPECT_EQ(messages[2], "id 7 of x");
  EXPECT_EQ(messages[3], std::string(5000, 'y'));
  EXPECT_EQ(messages[4], hostile);
}

TEST_F(ToviTest, HandleLoggedTwiceDeliversOnce) {
  tovi_rekka_handle record = tovi_rekka_fatal(1, 2, "once");
  tovi_rekka_log("f", 1, "g", "C", record);
  // The first log call used up the handle, so this one delivers nothing; the null handle below is
  // ignored too.
  tovi_rekka_log("f", 2, "g", "C", record);
  tovi_trc_handle message = tovi_trc_msg("trace once");
  tovi_trc_log("f", 3, "g", "C", message);
  tovi_trc_log("f", 4, "g", "C", message);
  tovi_rekka_log("f", 5, "g", "C", nullptr);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"once", "trace once"}));
}

// Unlogged handles are forgotten oldest first, so they cannot pile up; newer ones still work.
TEST_F(ToviTest, HandlesNeverLoggedAreBounded) {
  tovi_rekka_handle oldest = tovi_rekka_fatal(1, 2, "oldest");
  // Makes 200000 handles of both kinds, enough to push out the oldest one. Logging that one
  // afterwards must do nothing.
  for (int i = 0; i < 100000; ++i) {
    tovi_rekka_fatal(1, 2, "never logged %d", i);
    tovi_trc_msg("never logged");
  }
  tovi_rekka_handle recent = tovi_rekka_fatal(1, 2, "recent");
  tovi_rekka_log("f", 1, "g", "C", oldest);
  tovi_rekka_log("f", 1, "g", "C", recent);
  EXPECT_EQ(Messages(), std::vector<std::string>{"recent"});
}

TEST_F(ToviTest, NullTextsBecomeEmpty) {
  tovi_rekka_log(nullptr, 0, nullptr, nullptr, tovi_rekka_fatal(1, 2, "m"));
  tovi_trc_log(nullptr, 0, nullptr, nullptr, tovi_trc_msg(nullptr));
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(records[0].sourceFile + records[0].function + records[0].component, "");
  EXPECT_EQ(records[1].kind, "trace");
  EXPECT_EQ(records[1].message, "");
}

TEST_F(ToviTest, TraceLevel) {
  tovi::SetTraceLevel(0);
  EXPECT_EQ(trace_enabled(1), 0);
  EXPECT_EQ(trace_enabled(2), 0);
  // Level 2 turns on 1 and 2 but not 3.
  tovi::SetTraceLevel(2);
  EXPECT_NE(trace_enabled(1), 0);
  EXPECT_NE(trace_enabled(2), 0);
  EXPECT_EQ(trace_enabled(3), 0);
}

TEST_F(ToviTest, SetRecordSinkReturnsThePreviousOne) {
  std::vector<std::string> other;
  tovi::RecordSink ours =
      tovi::SetRecordSink([&other](const tovi::Record& r) { other.push_back(r.message); });
  // Puts the fixture's sink back and gets the other one in return. Each is then used once, which
  // shows that both returned sinks still work.
  tovi::RecordSink theirs = tovi::SetRecordSink(ours);
  tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "to ours"));
  theirs(tovi::Record{"fatal", 1, 2, "f", 1, "g", "C", "to theirs"});
  EXPECT_EQ(Messages(), std::vector<std::string>{"to ours"});
  EXPECT_EQ(other, std::vector<std::string>{"to theirs"});
}

TEST_F(ToviTest, SinkThatThrowsDoesNotReachTheCaller) {
  // Throws an int, which a handler for std::exception alone would let through.
  tovi::SetRecordSink([](const tovi::Record&) { throw 1; });
  EXPECT_NO_THROW(tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "m")));
}

TEST(ToviDefaultSink, OneLineOnStderr) {
  // A null sink selects the default one, which writes to stderr.
  tovi::RecordSink previous = tovi::SetRecordSink(nullptr);
  ::testing::internal::CaptureStderr();
  tovi_rekka_log("src/a.cpp", 12, "ns::F", "TINCTA", tovi_rekka_fatal(1, 11504, "%s", "50%"));
  tovi_trc_log("src/b.cpp", 3, "ns::G", "TINCTA", tovi_trc_msg(""));
  std::string output = ::testing::internal::GetCapturedStderr();
  tovi::SetRecordSink(previous);
  EXPECT_EQ(output,
            "tovi fatal [TINCTA] ns::F (src/a.cpp:12): 50% (severity 1, code 11504)\n"
            "tovi trace [TINCTA] ns::G (src/b.cpp:3): \n");
}

TEST(ToviDeathTest, FatalAbortsOnlyWhenAsked) {
  // In this style the child process starts the test program anew and runs this test from its top,
  // so it logs "survived" before it sets the variable. A setting remembered from the first fatal
  // record would therefore miss the change.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tovi::RecordSink previous = tovi::SetRecordSink([](const tovi::Record&) {});
  tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "survived"));
  // The variable is set in the child only, so fatal records in the parent still return.
  EXPECT_DEATH(
      {
        setenv("TOVI_FATAL_ABORT", "1", 1);
        tovi_rekka_log("f", 1, "g", "C", tovi_rekka_fatal(1, 2, "ends here"));
      },
      "");
  tovi::SetRecordSink(previous);
}

TEST_F(ToviTest, ThreadsEachRecordDeliveredOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // SetRecordSink is the only way to get hold of the current sink, so it is taken out and put
  // straight back.
  tovi::RecordSink capture = tovi::SetRecordSink(nullptr);
  tovi::SetRecordSink(capture);
  tovi::SetTraceLevel(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it and ends while the threads still run.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index make each text unique, such as "3.17", so a lost record can be told
        // from a repeated one.
        tovi_rekka_log("f", i, "g", "C", tovi_rekka_fatal(1, 2, "%d.%d", t, i));
        if (trace_enabled(2)) tovi_trc_log("f", i, "g", "C", tovi_trc_msg("t"));
      }
    });
  }
  // Replacing the sink while records flow must not tear it.
  for (int i = 0; i < 100; ++i) tovi::SetRecordSink(capture);
  // All threads must end before the counts are taken and before TearDown removes the sink.
  for (auto& thread : threads) thread.join();
  std::set<std::string> fatal;
  int traces = 0;
  for (const auto& record : Records()) {
    if (record.kind == "fatal") fatal.insert(record.message);
    if (record.kind == "trace") ++traces;
  }
  // 8 * 200 = 1600 different texts mean that none was lost.
  EXPECT_EQ(fatal.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(traces, kThreads * kPerThread);
  // The set above hides duplicates; the total of 3200 records rules them out.
  EXPECT_EQ(Records().size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
}

}  // namespace
