// The buffer that bodies and file documents are read into: it holds at most
// its capacity, whatever is offered.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "agent/mapped_buffer.h"

using velarix::agent::MappedBuffer;

TEST(MappedBuffer, NeverHoldsMoreThanItsCapacity) {
  MappedBuffer buffer(10);
  ASSERT_TRUE(buffer.mapped());
  EXPECT_TRUE(buffer.append("12345678"));
  EXPECT_FALSE(buffer.append("abc")) << "past the capacity: nothing is taken";
  EXPECT_EQ(buffer.view(), "12345678");
  EXPECT_TRUE(buffer.append("9a"));
  EXPECT_EQ(buffer.spare_size(), 0u);
  EXPECT_FALSE(buffer.append("b"));
  EXPECT_EQ(buffer.view(), "123456789a");

  MappedBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.view(), "123456789a");
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 0u);

  MappedBuffer empty(0);
  EXPECT_TRUE(empty.mapped());
  EXPECT_TRUE(empty.append(""));
  EXPECT_FALSE(empty.append("x"));
}
