// Many callers on one session, with more or fewer callers than buffer sets,
// through pooled device tensors, the copy path, or both at once: every
// caller must get its own outputs back.

#include <atomic>
#include <thread>

#include "loopback_caller.hpp"

namespace session_test {
namespace {

struct Load {
  int callers, sets;
  std::vector<Caller> kinds;  // caller c runs kinds[c % size]
};

TEST(SessionConcurrentIo, EveryCallerGetsItsOwnOutputs) {
  const auto m = example("loopback_bf16_hcwnc8");
  const std::vector<Load> loads = {
      {4, 2, {Caller::pooled}},
      {2, 4, {Caller::pooled}},
      {4, 2, {Caller::copy}},
      {4, 2, {Caller::pooled, Caller::copy}},
      {2, 4, {Caller::pooled, Caller::copy}},
      {3, 1, {Caller::pooled, Caller::copy}},
  };
  constexpr int kRounds = 1000;
  for (const auto& load : loads) {
    SCOPED_TRACE(std::to_string(load.callers) + " callers, " + std::to_string(load.sets) +
                 " sets, " + std::to_string(load.kinds.size()) + " kinds");
    Options o = directoryOptions(writtenExamples() / m.name / m.name);
    o.options["num_of_trelmrt_threads"] = int32_t{load.sets};
    Session s = openSession(o);
    std::atomic<size_t> wrong{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < load.callers; ++c)
      threads.emplace_back([&, c] {
        try {
          LoopbackCaller caller(*s, load.kinds[static_cast<size_t>(c) % load.kinds.size()]);
          for (int k = 0; k < kRounds; ++k)
            if (caller.run(static_cast<float>(c * 32 + k % 32 + 1)) != 0) ++wrong;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++errors;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(errors.load(), 0);
  }
}

}  // namespace
}  // namespace session_test
