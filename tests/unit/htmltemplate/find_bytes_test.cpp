#include "platform/htmltemplate/find_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::htmltemplate {
namespace {

using namespace std::string_view_literals;

// FindFirstOf looks at whole words of eight bytes and then at the bytes left over, so a hit is
// placed at each offset of a word, in the tail, and at or past `end`; bytes with the high bit
// set lie beside the hits, where a carry between bytes would show.
TEST(FindFirstOf, FindsTheFirstStopBeforeEndAndNothingAtOrPastIt) {
  struct Case {
    std::string_view name, text;
    std::size_t from, end, want;
  } cases[] = {
      {"empty range", "<", 0, 0, 0},
      {"first byte", "<aaaaaaaaaaaaaaa", 0, 16, 0},
      {"last byte of a word", "aaaaaaa<aaaaaaaa", 0, 16, 7},
      {"first byte of the second word", "aaaaaaaa<aaaaaaa", 0, 16, 8},
      {"in the tail", "aaaaaaaaaa<", 0, 11, 10},
      {"last byte before end", "aaaaaaaaaaaaaaa<", 0, 16, 15},
      {"at end", "aaaaaaaaaa<", 0, 10, 10},
      {"past end, in the word that end cuts", "aaaaaaaaaaaaa<aa", 0, 12, 12},
      {"none at all", "aaaaaaaaaaaaaaaaaaa", 0, 19, 19},
      {"before the start", "<aaaaaaaaaaaaaaaa<", 1, 18, 17},
      {"the first of two", "aaa-aa<aaa", 0, 10, 3},
      {"the other stop first", "aaaaa<a-aa", 0, 10, 5},
      {"beside high bytes", "\x80\xff\xbc\x7f\xfe\x81\xff\x3d<\xff", 0, 10, 8},
      {"NUL bytes are no stop", "\0\0\0\0\0\0\0\0\0<"sv, 0, 10, 9},
  };
  for (auto [name, text, from, end, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindFirstOf(text, from, end, '<', '-'), want);
  }
}

bool IsStop(char b, char stop) { return b == stop; }
bool IsStop(char b, UpToSpace) { return static_cast<unsigned char>(b) <= ' '; }

// Blocks of sixteen bytes are read past `end` while the text holds them, then words of eight,
// then bytes: a stop planted at each offset of each text of up to 40 bytes, searched for from
// each start to each end, lands where a search byte by byte puts it.
TEST(FindFirstOf, AgreesWithASearchByteByByteAtEveryOffset) {
  const auto check = [](std::string_view background, char planted, auto... stops) {
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text(size, ' ');
        for (std::size_t i = 0; i < size; ++i) text[i] = background[i % background.size()];
        if (at < size) text[at] = planted;
        for (std::size_t from = 0; from <= size; ++from) {
          std::size_t first = from;
          while (first < size && !(IsStop(text[first], stops) || ...)) ++first;
          for (std::size_t end = from; end <= size; ++end) {
            ASSERT_EQ(FindFirstOf(text, from, end, stops...), std::min(first, end))
                << "size " << size << ", stop at " << at << ", from " << from << " to " << end;
          }
        }
      }
    }
  };
  check("a", '<', '<');
  check("\x80\xff\x7f=", '-', '<', '-');
  // Every control is a stop for UpToSpace, and no byte above ' ' is, the high ones included.
  check("a!\xa0\xff", ' ', UpToSpace{}, '/', '>');
  check("a!\xa0\xff", '\t', UpToSpace{}, '/', '>');
  check("a!\xa0\xff", '\x01', UpToSpace{}, '>');
  check("a!\xa0\xff", '\0', UpToSpace{}, '=');
  check("a!\xa0\xff", '=', UpToSpace{}, '=');
}

TEST(FindFirstOf, FindsHighAndNulStops) {
  const std::string text = std::string(9, 'a') + "\xbc" + std::string(3, 'a') + '\0';
  EXPECT_EQ(FindFirstOf(text, 0, text.size(), '\xbc'), 9U);
  EXPECT_EQ(FindFirstOf(text, 0, text.size(), '\0'), 13U);
}

}  // namespace
}  // namespace platform::htmltemplate
