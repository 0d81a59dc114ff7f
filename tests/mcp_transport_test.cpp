// Tests of the line transport: cutting, carriage returns, byte-order marks,
// empty lines, the length limit and the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stuck_sink.hpp"
#include "hang_bound.hpp"
#include "mcp_transport.hpp"

namespace qorvex {
namespace {

// Hands out its bytes in pieces of at most `piece` bytes.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min({piece_, buffer.size(), bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

std::vector<std::string> read_all(const std::string& bytes, std::size_t piece, std::size_t limit) {
  MemorySource source(bytes, piece);
  LineReader reader(source, limit);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (!status) {
      lines.push_back("<error>");
      break;
    }
    if (*status == LineReader::Status::End) break;
    lines.push_back(*status == LineReader::Status::TooLong ? "<too long>" : line);
  }
  return lines;
}

struct Case {
  const char* name;
  std::string input;
  std::size_t limit;
  std::vector<std::string> lines;
};

TEST(LineReader, CutsLines) {
  const std::vector<Case> cases = {
      {"plain", "a\nb\n", 100, {"a", "b"}},
      {"last line without line feed", "a\nb", 100, {"a", "b"}},
      {"one carriage return removed", "a\r\nb\r\r\n", 100, {"a", "b\r"}},
      {"empty lines skipped", "\n\r\n\na\n\n", 100, {"a"}},
      {"byte-order mark removed", "\xEF\xBB\xBF{}\n\xEF\xBB\xBF\nx\xEF\xBB\xBF\n", 100, {"{}", "x\xEF\xBB\xBF"}},
      {"exactly the limit", "12345\n123456\nok\n", 5, {"12345", "<too long>", "ok"}},
      {"limit counts without the carriage return", "12345\r\n", 5, {"12345"}},
      {"long last line", "ok\n123456", 5, {"ok", "<too long>"}},
      {"long line then short lines", std::string(100, 'x') + "\na\nb\n", 10, {"<too long>", "a", "b"}},
      {"nothing", "", 100, {}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      EXPECT_EQ(read_all(c.input, piece, c.limit), c.lines);
    }
  }
}

TEST(LineReader, DropsAnOverlongLineWithoutBufferingIt) {
  const std::size_t limit = 1 << 20;
  std::string input(3 * limit, 'x');
  input += "\n{\"ok\":1}\n";
  MemorySource source(input, 1 << 16);
  LineReader reader(source, limit);
  std::string line;
  auto first = reader.next(line);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, LineReader::Status::TooLong);
  EXPECT_LE(reader.buffer_size(), limit + 2);
  auto second = reader.next(line);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, LineReader::Status::Line);
  EXPECT_EQ(line, "{\"ok\":1}");
}

TEST(LineReader, GivesMemoryBackAfterALongLine) {
  const std::string long_line(2 << 20, 'x');
  MemorySource source(long_line + "\n{\"ok\":1}\n", 1 << 16);
  LineReader reader(source, 4 << 20);
  std::string line;
  auto first = reader.next(line);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, LineReader::Status::Line);
  EXPECT_EQ(line, long_line);
  EXPECT_EQ(reader.buffer_size(), 8u * 1024);
  auto second = reader.next(line);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, LineReader::Status::Line);
  EXPECT_EQ(line, "{\"ok\":1}");
  EXPECT_LT(line.capacity(), std::size_t{1} << 20);
}

class FailingSource final : public ByteSource {
 public:
  Result<std::size_t> read(std::span<char>) override { return Error::msg("read failed"); }
};

TEST(LineReader, ReportsAReadFailure) {
  FailingSource source;
  LineReader reader(source);
  std::string line;
  auto status = reader.next(line);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "read failed");
}

class StringSink final : public ByteSink {
 public:
  Result<void> write_all(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
    return {};
  }
  std::string taken() {
    std::lock_guard lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::string text;
};

std::chrono::steady_clock::time_point in_seconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

TEST(LineWriter, WritesWholeLinesUntilClosed) {
  auto sink = std::make_shared<StringSink>();
  LineWriter writer(sink);
  EXPECT_TRUE(writer.post("{\"a\":1}\n"));
  EXPECT_TRUE(writer.wait_written(in_seconds(60)));
  writer.close();
  EXPECT_FALSE(writer.post("{}\n"));
  EXPECT_FALSE(writer.send("{}\n"));
  EXPECT_EQ(sink->taken(), "{\"a\":1}\n");
}

TEST(LineWriter, LongLinesAreWrittenWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64 * 1024 - 1}, std::size_t{64 * 1024},
                           std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'a');
    if (size > 0) text.back() = '}';
    auto sink = std::make_shared<StringSink>();
    LineWriter writer(sink);
    ASSERT_TRUE(writer.post(text + "\n"));
    ASSERT_TRUE(writer.send(text + "\n"));
    EXPECT_TRUE(writer.wait_written(in_seconds(60)));
    EXPECT_EQ(sink->taken(), text + "\n" + text + "\n");
  }
}

// Nobody who queues waits for a peer that does not read beyond what they
// chose: posting drops what the queue has no room for, a sender waits until
// the writer closes or until its own deadline, and closing or destroying the
// writer does not wait for the stuck write.
TEST(LineWriter, APeerThatDoesNotReadHoldsUpNobody) {
  const auto until = test::hang_bound();
  auto sink = std::make_shared<testing::StuckSink>();
  {
    const std::size_t room = LineWriter::queued_size("first\n") + LineWriter::queued_size("abc\n");
    auto writer = std::make_unique<LineWriter>(sink, room);
    ASSERT_TRUE(writer->post("first\n"));
    ASSERT_TRUE(sink->wait_for_a_write(in_seconds(60)));
    EXPECT_TRUE(writer->post("abc\n"));      // room for both
    EXPECT_FALSE(writer->post("x\n"));       // full: dropped
    std::string waiting = "waits until\n";
    EXPECT_EQ(writer->send_until(waiting, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
              LineWriter::Sent::Full);
    EXPECT_EQ(waiting, "waits until\n");  // still the caller's
    EXPECT_FALSE(writer->wait_written(std::chrono::steady_clock::now()));
    auto sent = std::async(std::launch::async, [&] { return writer->send("waits\n"); });
    writer->close();
    EXPECT_FALSE(test::get_within(sent, until, "LineWriter::send"));
    EXPECT_FALSE(writer->post("late\n"));
    EXPECT_EQ(writer->send_until(waiting, std::chrono::steady_clock::now()), LineWriter::Sent::Dropped);
    writer.reset();  // returns with the write still stuck
  }
  sink->release();
  // The left thread ends the write it was in and nothing after it.
  for (int i = 0; i < 600 && sink->text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->text(), "first\n");
}

// A line that waits for room is dropped once it is withdrawn: asked again
// when recheck() is called, and at the moment room comes, under the same
// lock as the room, so that nothing withdrawn before then enters the queue.
TEST(LineWriter, AWithdrawnLineThatWaitsForRoomIsDropped) {
  struct Case {
    const char* name;
    bool withdraw;
    bool recheck;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"not withdrawn: queued once there is room", false, false, "first\nanswer\n"},
      {"withdrawn, then room comes", true, false, "first\n"},
      {"withdrawn and rechecked while the queue is full", true, true, "first\n"},
  };
  const auto until = test::hang_bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::StuckSink>();
    LineWriter writer(sink, 1);  // an empty queue takes any one line
    ASSERT_TRUE(writer.post("first\n"));
    ASSERT_TRUE(sink->wait_for_a_write(in_seconds(60)));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t asked = 0;
    bool withdrawn = false;
    auto sent = std::async(std::launch::async, [&] {
      return writer.send("answer\n", [&] {
        std::lock_guard lock(mutex);
        ++asked;
        changed.notify_all();
        return withdrawn;
      });
    });
    {
      // The sender has asked once and found no room: it now waits, or is
      // about to, holding the writer's lock until it does.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked > 0; }));
      withdrawn = c.withdraw;
    }
    if (c.recheck) {
      writer.recheck();
      EXPECT_FALSE(test::get_within(sent, until, "LineWriter::send"));  // dropped while the write is still held
    }
    sink->release();
    if (!c.recheck) {
      EXPECT_EQ(test::get_within(sent, until, "LineWriter::send"), !c.withdraw);
    }
    EXPECT_TRUE(writer.wait_written(in_seconds(60)));
    EXPECT_EQ(sink->text(), c.written);
  }
}

class FailingSink final : public ByteSink {
 public:
  Result<void> write_all(std::string_view) override { return Error::msg("pipe closed"); }
};

TEST(LineWriter, AFailedWriteEndsTheOutput) {
  const auto until = test::hang_bound();
  std::promise<void> told;  // a second call would throw
  auto told_future = told.get_future();
  LineWriter writer(std::make_shared<FailingSink>(), kDefaultMaxQueuedBytes, [&] { told.set_value(); });
  EXPECT_TRUE(writer.post("one\n", "sending one"));
  EXPECT_FALSE(writer.wait_written(in_seconds(60)));
  auto failure = writer.failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error.message, "pipe closed");
  EXPECT_EQ(failure->context, "sending one");
  test::get_within(told_future, until, "waiting for the writer's failure callback");
  EXPECT_FALSE(writer.post("two\n"));
  EXPECT_FALSE(writer.send("three\n"));
}

}  // namespace
}  // namespace qorvex
