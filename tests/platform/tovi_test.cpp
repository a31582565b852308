#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "repeats.h"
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

// A warning is logged like a fatal record but is no failure: it never aborts.
TEST_F(ToviTest, WarningIsItsOwnKindAndNeverAborts) {
  tovi_rekka_log("f", 7, "g", "SENDRA", tovi_rekka_warning(3, 12002, "ignoring X=%s", "abc"));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "warning");
  EXPECT_EQ(records[0].severity, 3);
  EXPECT_EQ(records[0].code, 12002);
  EXPECT_EQ(records[0].message, "ignoring X=abc");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TOVI_FATAL_ABORT", "1", 1);
        tovi_rekka_log("f", 1, "g", "C", tovi_rekka_warning(3, 2, "not the end"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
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

TEST(ToviDefaultSink, LinesCannotBeForgedAndLongMessagesAreCut) {
  struct Case {
    const char* name;
    tovi::Record record;
    std::string line;
  };
  const std::string longText(5000, 'y');
  const std::vector<Case> cases = {
      {"control characters escaped",
       {"fatal", 2, 12001, "f.cpp", 1, "F", "SENDRA", "a\nb\tc\rd\x1b[2J\x7f"},
       "tovi fatal [SENDRA] F (f.cpp:1): a\\nb\\tc\\rd\\x1b[2J\\x7f (severity 2, code 12001)\n"},
      {"a long message cut",
       {"trace", 0, 0, "f.cpp", 1, "F", "C", longText},
       "tovi trace [C] F (f.cpp:1): " + std::string(4096, 'y') + "... (904 bytes more)\n"},
      {"a warning",
       {"warning", 3, 12002, "f.cpp", 9, "F", "SENDRA", "ignoring X=abc"},
       "tovi warning [SENDRA] F (f.cpp:9): ignoring X=abc (severity 3, code 12002)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tovi::detail::FormatLine(c.record), c.line);
  }
}

// The default sink collapses repeats; a sink of one's own still gets every record.
TEST(ToviDefaultSink, RepeatsCollapseOnlyThere) {
  auto log = [](int i) {
    tovi_rekka_log("src/repeat.cpp", 40, "ns::Flood", "SENDRA",
                   tovi_rekka_fatal(2, 12001, "request to unknown object %d", i));
  };
  std::vector<std::string> seen;
  tovi::RecordSink previous =
      tovi::SetRecordSink([&seen](const tovi::Record& r) { seen.push_back(r.message); });
  for (int i = 0; i < 25; ++i) log(i);
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(seen[24], "request to unknown object 24");

  tovi::SetRecordSink(nullptr);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 25; ++i) log(i);
  std::string output = ::testing::internal::GetCapturedStderr();
  tovi::SetRecordSink(previous);
  std::istringstream lines(output);
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  // The burst is 10 and the budget refills at 1 a second; the loop takes far less than 15 s.
  EXPECT_GE(count, 10);
  EXPECT_LT(count, 25);
  EXPECT_NE(output.find("(severity 2, code 12001)"), std::string::npos);
}

TEST(ToviDeathTest, ARecordThatAbortsIsWrittenAndCountsAreToldAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto flood = [](const char* message) {
    for (int i = 0; i < 30; ++i) {
      tovi_rekka_log("src/flood.cpp", 7, "ns::Flood", "C", tovi_rekka_fatal(1, 2, "%s", message));
    }
  };
  tovi::RecordSink previous = tovi::SetRecordSink(nullptr);
  EXPECT_DEATH(
      {
        flood("before");
        setenv("TOVI_FATAL_ABORT", "1", 1);
        tovi_rekka_log("src/flood.cpp", 7, "ns::Flood", "C", tovi_rekka_fatal(1, 2, "ends here"));
      },
      "ns::Flood \\(src/flood.cpp:7\\): ends here");
  EXPECT_EXIT(
      {
        flood("then quiet");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "ns::Flood \\(src/flood.cpp:7\\): \\.\\.\\. \\([0-9]+ more like this\\)");
  tovi::SetRecordSink(previous);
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

// TOVI_TRACE_LEVEL is read once, at the first trace, so each value is tried in a process of its
// own: decimal digits alone, as the runtime's number settings; anything else is ignored.
TEST(ToviDeathTest, TheTraceLevelSettingIsDigitsAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    int level;
  } cases[] = {
      {"2", 2},  {"0002", 2}, {"1001", 1000}, {"99999999999999999999999", 1000},
      {" 2", 0}, {"2 ", 0},   {"+2", 0},      {"-1", 0},
      {"2x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TOVI_TRACE_LEVEL", c.value, 1);
    EXPECT_EXIT(
        {
          const bool at = c.level == 0 || trace_enabled(c.level) != 0;
          std::exit(at && trace_enabled(c.level + 1) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  unsetenv("TOVI_TRACE_LEVEL");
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

namespace repeats {

using tovi::detail::RepeatLimiter;
using tovi::detail::RepeatLimits;
using Clock = RepeatLimiter::Clock;

// Sources by letter: A, B differ in function; L is A on another line, K A of another kind.
tovi::Record Source(char letter, int step) {
  tovi::Record record{"fatal", 2, 12001, "f.cpp", 1, "FA", "C", "id " + std::to_string(step)};
  if (letter == 'B') record.function = "FB";
  if (letter == 'L') record.line = 2;
  if (letter == 'K') record.kind = "trace";
  return record;
}

// The default sink's lines in short: "A" the line of a record of A, "A+3" the count of 3 of its
// repeats left out.
std::string Short(const std::string& text) {
  std::string result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (char letter : std::string("ABLK")) {
      const std::string own = tovi::detail::FormatLine(Source(letter, 0));
      const std::string head = own.substr(0, own.find("): ") + 3);
      if (line.compare(0, head.size(), head) != 0) continue;
      const std::size_t count = line.find("... (");
      if (!result.empty()) result += ' ';
      result += letter;
      if (count != std::string::npos)
        result += "+" + std::to_string(std::stoi(line.substr(count + 5)));
      break;
    }
  }
  return result;
}

struct Step {
  char source;
  int atMs;
  bool force = false;
};

// As the default sink does: first the counts that are due, then the record.
std::string Feed(RepeatLimiter& limiter, const std::vector<Step>& steps) {
  const Clock::time_point start = Clock::now();
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Clock::time_point now = start + std::chrono::milliseconds(steps[i].atMs);
    out += limiter.Flush(now);
    out += limiter.Admit(Source(steps[i].source, static_cast<int>(i)), now, steps[i].force);
  }
  return out;
}

std::vector<Step> Times(char source, int count, int atMs) {
  return std::vector<Step>(static_cast<std::size_t>(count), Step{source, atMs});
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ToviRepeats, TheBudgetOfASource) {
  RepeatLimits small;
  small.burst = 3;
  small.perSecond = 1;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"a burst, then repeats are counted and told before the next line",
       Join({Times('A', 5, 0), {{'A', 1000}}}), "A A A A+2 A"},
      {"the message does not tell sources apart; function, line and kind do",
       Join({Times('A', 4, 0), Times('B', 4, 0), Times('L', 4, 0), Times('K', 4, 0)}),
       "A A A B B B L L L K K K"},
      {"the budget refills at the rate, up to the burst",
       Join({Times('A', 3, 0), Times('A', 2, 2000), Times('A', 5, 60000)}), "A A A A A A A A"},
      {"a quiet source's count comes with the next record of any source",
       Join({Times('A', 4, 0), {{'B', 500}, {'B', 1500}}}), "A A A B A+1 B"},
      {"a forced record is written beyond the budget", Join({Times('A', 4, 0), {{'A', 0, true}}}),
       "A A A A+1 A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatLimiter limiter(small);
    EXPECT_EQ(Short(Feed(limiter, c.steps)), c.lines);
  }
}

// What a flood of records costs: lines grow with time, not with records, and every record is
// either written or counted.
TEST(ToviRepeats, AFloodWritesLinesByTheSecondAndLosesNoCount) {
  struct Case {
    const char* name;
    std::size_t maxSources;
    int sources;
  };
  for (const Case& c :
       std::vector<Case>{{"one source", 512, 1}, {"more sources than the table holds", 4, 9}}) {
    SCOPED_TRACE(c.name);
    RepeatLimits limits;
    limits.maxSources = c.maxSources;
    RepeatLimiter limiter(limits);
    constexpr int kRecords = 100000;
    constexpr int kSeconds = 10;
    const Clock::time_point start = Clock::now();
    std::string out;
    for (int i = 0; i < kRecords; ++i) {
      const Clock::time_point now =
          start +
          std::chrono::microseconds(static_cast<long long>(i) * kSeconds * 1000000 / kRecords);
      tovi::Record record{"fatal",       2,   12001, "f.cpp",
                          i % c.sources, "F", "C",   "id " + std::to_string(i)};
      out += limiter.Flush(now);
      out += limiter.Admit(record, now);
      ASSERT_LE(limiter.SourceCount(), c.maxSources);
    }
    out += limiter.Flush(start + std::chrono::seconds(kSeconds), true);
    long long written = 0;
    long long counted = 0;
    long long lines = 0;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
      ++lines;
      const std::size_t count = line.find("... (");
      if (count == std::string::npos) {
        ++written;
      } else {
        counted += std::stoll(line.substr(count + 5));
      }
    }
    EXPECT_EQ(written + counted, kRecords);
    // Per budget (a source in the table, or all the others together): the burst, a line a second,
    // and at most as many count lines.
    const int budgets = std::min(c.sources, static_cast<int>(c.maxSources) + 1);
    EXPECT_LE(lines, budgets * 2 * (limits.burst + kSeconds + 1));
  }
}

}  // namespace repeats

}  // namespace
