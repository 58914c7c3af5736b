#include "platform/http/loop/bump_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>

#include "platform/http/loop/counted_memory.hpp"

namespace platform::http {
namespace {

// What a request draws on: its block first, then upstream, each piece aligned as asked; and once
// released, the block from its start again and nothing held upstream.
TEST(BumpMemory, HandsOutItsBlockThenUpstreamAndGivesAllBackAtOnce) {
  CountedMemory upstream(std::pmr::new_delete_resource());
  // Aligned as the largest piece asked for, so that where each piece lands does not vary.
  alignas(64) std::array<std::byte, 256> block;
  const auto* begin = block.data();
  const auto* end = begin + block.size();
  const auto in_block = [&](const void* p) {
    return static_cast<const std::byte*>(p) >= begin && static_cast<const std::byte*>(p) < end;
  };
  {
    BumpMemory memory(block, &upstream);
    for (int round = 0; round < 2; ++round) {
      void* first = memory.allocate(1, 1);
      EXPECT_EQ(first, begin) << "round " << round;
      void* aligned = memory.allocate(8, 64);
      EXPECT_TRUE(in_block(aligned));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0U);
      // Past what is left of the block, and larger than it.
      for (std::size_t bytes : {std::size_t{200}, std::size_t{4096}}) {
        void* beyond = memory.allocate(bytes, 32);
        EXPECT_FALSE(in_block(beyond));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(beyond) % 32, 0U);
      }
      EXPECT_GE(upstream.Held(), 200U + 4096U);
      memory.Release();
      EXPECT_EQ(upstream.Held(), 0U);
    }
    // A string that outgrows the block keeps its bytes as it moves upstream.
    std::pmr::string grown(&memory);
    for (int i = 0; i < 1000; ++i) grown.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(grown[999], static_cast<char>('a' + 999 % 26));
    EXPECT_GT(upstream.Held(), 0U);
  }
  EXPECT_EQ(upstream.Held(), 0U);  // the resource's end releases it
}

}  // namespace
}  // namespace platform::http
