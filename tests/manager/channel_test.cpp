#include "manager/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gavo::manager {
namespace {

TEST(ChannelTest, SendWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // Nothing holds the value: the sender stays blocked until it is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

// The sender goes on only once the handler has finished with its value: a
// status printed by the handler is out even if the sender's next step ends
// the process.
TEST(ChannelTest, SenderWaitsUntilTheValueIsHandled) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  bool sent_while_handled = true;
  EXPECT_TRUE(ch.ReceiveAndHandle([&](int v) {
    EXPECT_EQ(v, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent_while_handled = sent;
  }));
  sender.join();
  EXPECT_FALSE(sent_while_handled);
  ch.Close();
  EXPECT_FALSE(ch.ReceiveAndHandle([](int) {}));
}

TEST(ChannelTest, CloseReleasesBothSides) {
  Channel<int> ch;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  std::thread receiver([&] {
    Channel<int> other;
    std::thread closer([&] { other.Close(); });
    EXPECT_EQ(other.Receive(), std::nullopt);
    closer.join();
  });
  receiver.join();
  // Let the sender park its value, then close without taking it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

}  // namespace
}  // namespace gavo::manager
