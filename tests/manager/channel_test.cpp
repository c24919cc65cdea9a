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
