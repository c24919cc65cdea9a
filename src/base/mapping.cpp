// Moves of the owned handles; opening and closing are per platform.
#include "base/mapping.h"

#include <thread>
#include <utility>

namespace gavo {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)),
      path_(std::move(other.path_)),
      locked_(std::exchange(other.locked_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

Error File::TryLock() {
  bool held = false;
  return lockOnce(held);
}

Error File::Lock(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    bool held = false;
    Error err = lockOnce(held);
    if (!err || !held || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Mapping::Mapping(Mapping&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

View::View(View&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1)),
      access_(std::exchange(other.access_, 0)) {}

View& View::operator=(View&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_ = std::exchange(other.guard_, -1);
    access_ = std::exchange(other.access_, 0);
  }
  return *this;
}

}  // namespace gavo
