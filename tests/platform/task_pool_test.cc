#include "platform/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace quillfen::platform {
namespace {

TEST(TaskPool, RunsEveryTaskAndSurvivesOneThatThrows) {
  std::atomic<int> done{0};
  {
    TaskPool pool(3, "quillfen-test");
    pool.post([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }  // the destructor lets queued tasks finish
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace quillfen::platform
