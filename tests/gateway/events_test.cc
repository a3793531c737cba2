// The channel between the broadcasts and one /events stream: its bound,
// and how the stream side is told about new messages.
#include "gateway/events.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

SharedText text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

TEST(MessageChannel, CutsOffAStreamThatFallsBehindItsBound) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // messages sent without the stream writing any
    std::size_t accepted;            // how many go in before the cut
  } cases[] = {
      {"within both bounds", {10, 10, 10}, 3},
      {"past the byte bound", {40, 40, 40}, 2},
      {"past the count bound", {1, 1, 1, 1, 1}, 4},
      {"one message larger than the bound still goes to a caught-up stream", {500, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageChannel channel(StreamLimits{100, 4}, nullptr);
    std::size_t accepted = 0;
    for (std::size_t size : c.sizes) {
      if (!channel.send(text(std::string(size, 'x')))) break;
      ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(channel.cut_off(), accepted < c.sizes.size());
    if (channel.cut_off()) {
      EXPECT_FALSE(channel.send(text("late"))) << "a cut stream takes nothing more";
      std::string out;
      EXPECT_EQ(channel.take_next(out), 0u) << "its queue was dropped";
    }
  }
}

TEST(MessageChannel, WrittenMessagesMakeRoomAndTheStreamIsToldOncePerBatch) {
  int told = 0;
  MessageChannel channel(StreamLimits{100, 2}, [&] { ++told; });
  EXPECT_TRUE(channel.send(text("aa")));
  EXPECT_TRUE(channel.send(text("bb")));
  EXPECT_EQ(told, 1) << "the second message adds to news not yet taken";
  std::string out;
  EXPECT_EQ(channel.take_next(out), 2u);
  EXPECT_EQ(out, "aabb");
  // Taken but not yet written: still counted.
  EXPECT_FALSE(channel.send(text("cc")));
  EXPECT_EQ(told, 2) << "the cut is news too";

  MessageChannel second(StreamLimits{100, 2}, [&] { ++told; });
  second.send(text("aa"));
  second.send(text("bb"));
  out.clear();
  second.take_next(out);
  second.written(4, 2);
  EXPECT_TRUE(second.send(text("cc")));
  EXPECT_TRUE(second.send(text("dd")));
  EXPECT_FALSE(second.cut_off());
}

// A stream side that takes its news late (rows arriving close together go
// out in one write) is urged to take it once half of a bound is reached,
// well before the bound would cut the stream off.
TEST(MessageChannel, UrgesTheStreamSideOnceWhenHalfOfABoundIsReached) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // messages sent without a take
    int urged;                       // calls of on_filling
  } cases[] = {
      {"below half of both bounds", {10, 10}, 0},
      {"half of the byte bound", {30, 30}, 1},
      {"half of the count bound", {1, 1, 1, 1}, 1},
      {"once until the next take", {30, 30, 1, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int told = 0;
    int urged = 0;
    MessageChannel channel(
        StreamLimits{100, 8}, [&] { ++told; }, [&] { ++urged; });
    for (std::size_t size : c.sizes) ASSERT_TRUE(channel.send(text(std::string(size, 'x'))));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(urged, c.urged);
  }
  // A take starts a new batch, which may urge again.
  int urged = 0;
  MessageChannel channel(StreamLimits{100, 8}, nullptr, [&] { ++urged; });
  for (int i = 0; i < 4; ++i) channel.send(text("x"));
  std::string out;
  channel.written(4, channel.take_next(out));
  for (int i = 0; i < 4; ++i) channel.send(text("x"));
  EXPECT_EQ(urged, 2);
}

TEST(SubscriberList, DropsEndedAndCutOffStreamsAtTheNextBroadcast) {
  SubscriberList list;
  auto fine = list.subscribe(StreamLimits{100, 10}, nullptr);
  auto ended = list.subscribe(StreamLimits{100, 10}, nullptr);
  auto slow = list.subscribe(StreamLimits{100, 1}, nullptr);
  ended->drop_receiver();
  EXPECT_EQ(list.size(), 3u);
  list.broadcast(text("one"));
  EXPECT_EQ(list.size(), 2u);
  list.broadcast(text("two"));  // the slow one has not written "one" yet
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(slow->cut_off());
  std::string out;
  EXPECT_EQ(fine->take_next(out), 2u);
  list.close_all();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.subscribe(StreamLimits{}, nullptr), nullptr);
}

// A message larger than what the stream side takes at a time arrives whole
// and in order over several takes, and is one message for the bound.
TEST(MessageChannel, HandsOutALargeMessageInChunksAndSharesItsText) {
  MessageChannel channel(StreamLimits{1u << 30, 2}, nullptr);
  std::string large;
  for (std::size_t i = 0; large.size() < 3 * kStreamChunkBytes + 17; ++i) {
    large += std::to_string(i) + ",";
  }
  SharedText first = text(large);
  ASSERT_TRUE(channel.send(first));
  ASSERT_TRUE(channel.send(text("tail")));
  EXPECT_EQ(first.use_count(), 2) << "queued without a copy";

  std::string received;
  std::size_t finished = 0;
  std::size_t takes = 0;
  for (;;) {
    std::string out;
    const std::size_t done = channel.take_next(out);
    if (out.empty()) break;
    EXPECT_LE(out.size(), kStreamChunkBytes);
    received += out;
    finished += done;
    ++takes;
    channel.written(out.size(), done);
  }
  EXPECT_EQ(received, large + "tail");
  EXPECT_EQ(finished, 2u);
  EXPECT_GE(takes, 4u);
  EXPECT_EQ(first.use_count(), 1) << "the channel let go of the text once it was taken";
  EXPECT_TRUE(channel.send(text("next"))) << "everything written: room again";
}

// Places are taken in commit order on the writer and filled later by the
// threads that stored the rows, in any order: the streams still get the
// messages in the order the places were taken, a place given up holds
// nothing back, and a stop drops what was not yet filled.
TEST(SubscriberList, SendsMessagesInTheOrderTheirPlacesWereTaken) {
  // Each step: 't' takes the next place, "f<i>" fills place i with its
  // number, "g<i>" gives place i up, 'b' broadcasts "b" at once, 'c'
  // closes the list.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string received;  // the messages, in order
  } cases[] = {
      {"filled in order", {"t", "t", "f0", "f1"}, "01"},
      {"filled out of order", {"t", "t", "t", "f2", "f0", "f1"}, "012"},
      {"a later one waits for an earlier one", {"t", "t", "f1"}, ""},
      {"a place given up holds nothing back", {"t", "t", "f1", "g0"}, "1"},
      {"a broadcast waits for the places before it", {"t", "b", "f0"}, "0b"},
      {"a broadcast with no place waiting goes at once", {"b", "t", "f0"}, "b0"},
      {"a stop drops the places not filled", {"t", "t", "f1", "c", "f0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriberList list;
    auto channel = list.subscribe(StreamLimits{}, nullptr);
    std::vector<SubscriberList::Place> places;
    for (const std::string& step : c.steps) {
      if (step == "t") {
        places.push_back(list.take_place());
        ASSERT_TRUE(places.back());
      } else if (step == "b") {
        list.broadcast(text("b"));
      } else if (step == "c") {
        list.close_all();
      } else if (step[0] == 'f') {
        places[std::stoul(step.substr(1))].fill(text(step.substr(1)));
      } else {
        places[std::stoul(step.substr(1))] = SubscriberList::Place();
      }
    }
    std::string received;
    channel->take_next(received);
    EXPECT_EQ(received, c.received);
  }
}

TEST(SubscriberList, GivesAnEmptyPlaceWhenNoStreamIsOpen) {
  SubscriberList list;
  EXPECT_FALSE(list.take_place());
  auto channel = list.subscribe(StreamLimits{}, nullptr);
  EXPECT_TRUE(list.take_place());
  list.close_all();
  EXPECT_FALSE(list.take_place());
}

}  // namespace
}  // namespace quillfen
