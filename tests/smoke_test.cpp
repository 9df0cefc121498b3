/*
 * Wraps an image with nothing added and checks the container's first byte.
 */
#include <gtest/gtest.h>
#include "builder.hpp"
TEST(Smoke, BuilderWraps) { kt::image_builder b; EXPECT_EQ(b.container()[0], 0x11); }
