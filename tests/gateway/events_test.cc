// The channel between the broadcasts and one /events stream: its bound,
// and how the stream side is told about new messages.
#include "gateway/events.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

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
      if (!channel.send(std::string(size, 'x'))) break;
      ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(channel.cut_off(), accepted < c.sizes.size());
    if (channel.cut_off()) {
      EXPECT_FALSE(channel.send("late")) << "a cut stream takes nothing more";
      std::string out;
      EXPECT_EQ(channel.take_all(out), 0u) << "its queue was dropped";
    }
  }
}

TEST(MessageChannel, WrittenMessagesMakeRoomAndTheStreamIsToldOncePerBatch) {
  int told = 0;
  MessageChannel channel(StreamLimits{100, 2}, [&] { ++told; });
  EXPECT_TRUE(channel.send("aa"));
  EXPECT_TRUE(channel.send("bb"));
  EXPECT_EQ(told, 1) << "the second message adds to news not yet taken";
  std::string out;
  EXPECT_EQ(channel.take_all(out), 2u);
  EXPECT_EQ(out, "aabb");
  // Taken but not yet written: still counted.
  EXPECT_FALSE(channel.send("cc"));
  EXPECT_EQ(told, 2) << "the cut is news too";

  MessageChannel second(StreamLimits{100, 2}, [&] { ++told; });
  second.send("aa");
  second.send("bb");
  out.clear();
  second.take_all(out);
  second.written(4, 2);
  EXPECT_TRUE(second.send("cc"));
  EXPECT_TRUE(second.send("dd"));
  EXPECT_FALSE(second.cut_off());
}

TEST(SubscriberList, DropsEndedAndCutOffStreamsAtTheNextBroadcast) {
  SubscriberList list;
  auto fine = list.subscribe(StreamLimits{100, 10}, nullptr);
  auto ended = list.subscribe(StreamLimits{100, 10}, nullptr);
  auto slow = list.subscribe(StreamLimits{100, 1}, nullptr);
  ended->drop_receiver();
  EXPECT_EQ(list.size(), 3u);
  list.broadcast("one");
  EXPECT_EQ(list.size(), 2u);
  list.broadcast("two");  // the slow one has not written "one" yet
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(slow->cut_off());
  std::string out;
  EXPECT_EQ(fine->take_all(out), 2u);
  list.close_all();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.subscribe(StreamLimits{}, nullptr), nullptr);
}

}  // namespace
}  // namespace quillfen
