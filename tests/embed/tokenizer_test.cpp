// The tokenizer against hand-worked cases: clean-up, accents, case, punctuation, CJK, invalid
// bytes, WordPiece pieces, unknown words, framing and truncation.
#include "embed/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed/error.h"

namespace {

using Words = std::vector<std::string>;

// name is streamed with a failed comparison so the failing case can be identified.
struct BasicCase {
  const char* name;
  std::string text;
  Words words;
};

const BasicCase kBasicCases[] = {
    {"plain words and case", "Hello World", {"hello", "world"}},
    {"ascii punctuation splits",
     "Hello, world! (yes)",
     {"hello", ",", "world", "!", "(", "yes", ")"}},
    {"symbols count as punctuation", "a+b=$5^2", {"a", "+", "b", "=", "$", "5", "^", "2"}},
    {"apostrophe inside a word", "don't", {"don", "'", "t"}},
    {"composed accents", "Café Déjà vu", {"cafe", "deja", "vu"}},
    {"decomposed accents", "Cafe\xcc\x81", {"cafe"}},
    {"upper-case accents", "\xc3\x84\xc3\x96\xc3\x9c", {"aou"}},
    {"greek lower case",
     "\xce\x91\xce\x98\xce\x97\xce\x9d\xce\x91",
     {"\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1"}},
    {"unicode punctuation", "\xc2\xbfQu\xc3\xa9?", {"\xc2\xbf", "que", "?"}},
    {"CJK characters are words",
     "\xe6\x88\x91\xe7\x88\xb1"
     "abc\xe5\x8c\x97",
     {"\xe6\x88\x91", "\xe7\x88\xb1", "abc", "\xe5\x8c\x97"}},
    {"kana stays one word", "\xe3\x81\x82\xe3\x81\x84", {"\xe3\x81\x82\xe3\x81\x84"}},
    {"tabs, newlines and no-break spaces",
     "a\tb\nc\xc2\xa0"
     "d",
     {"a", "b", "c", "d"}},
    {"controls and format characters vanish",
     "a\x07"
     "b\xe2\x80\x8b"
     "c",
     {"abc"}},
    {"invalid bytes vanish",
     "a\xff"
     "b\xc3",
     {"ab"}},
    {"empty", "", {}},
    {"only spaces", "  \t ", {}},
};

TEST(Tokenizer, BasicTokens) {
  for (const BasicCase& c : kBasicCases) {
    // EXPECT_EQ does not stop the loop, so every case is checked even after a failure.
    EXPECT_EQ(zk_embed::Tokenizer::basic_tokens(c.text), c.words) << c.name;
  }
}

// An entry's id is its index, as the encode expectations show: [UNK] 1, [CLS] 2, [SEP] 3, play 7.
// Pieces marked ## may only continue a word.
const std::vector<std::string> kVocabulary = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "un", "##aff", "##able", "play",         "##ing",
    "##s",   "a",     "##b",   "ab",    ",",  "cafe",  "!",      "\xe6\x88\x91", "##\xe6\x88\x91"};

struct PieceCase {
  const char* name;
  std::string word;
  Words pieces;
};

// "abs" gives ab + ##s rather than a + ##b + ##s, because the longest prefix wins. In "playx",
// play matches but no piece covers x, so the whole word becomes [UNK] and nothing partial is kept.
const PieceCase kPieceCases[] = {
    {"whole word", "play", {"play"}},
    {"pieces", "unaffable", {"un", "##aff", "##able"}},
    {"longest match first", "abs", {"ab", "##s"}},
    {"single character continuation", "ab", {"ab"}},
    {"no match at all", "xyz", {"[UNK]"}},
    {"no match for the rest", "playx", {"[UNK]"}},
    {"multi-byte characters", "\xe6\x88\x91\xe6\x88\x91", {"\xe6\x88\x91", "##\xe6\x88\x91"}},
    {"longer words are unknown", "ab" + std::string(99, 's'), {"[UNK]"}},
};

TEST(Tokenizer, WordPieces) {
  const zk_embed::Tokenizer tokenizer(kVocabulary);
  for (const PieceCase& c : kPieceCases) {
    EXPECT_EQ(tokenizer.wordpieces(c.word), c.pieces) << c.name;
  }
  // 2 + 98 continuation pieces: within the limit, found piece by piece.
  Words expected{"ab"};
  expected.insert(expected.end(), 98, "##s");
  // A 100-character word is still split, while the 101-character word in kPieceCases maps to
  // [UNK].
  EXPECT_EQ(tokenizer.wordpieces("ab" + std::string(98, 's')), expected);
}

struct EncodeCase {
  const char* name;
  std::string sentence;
  size_t max_tokens;
  std::vector<int32_t> ids;
};

TEST(Tokenizer, EncodeFramesAndTruncates) {
  const zk_embed::Tokenizer tokenizer(kVocabulary);
  std::string many;
  for (int i = 0; i < 300; ++i) many += "play ";
  // The expected ids are [CLS], then 254 play ids, then [SEP], for 256 in total.
  std::vector<int32_t> truncated{2};
  truncated.insert(truncated.end(), 254, 7);
  truncated.push_back(3);
  // An empty sentence is still framed as [CLS] [SEP]. The mixed case lowercases and strips the
  // accent to reach cafe (14), and maps xyz to [UNK]. With a limit of 4, "unaffable" keeps only un
  // and ##aff, so truncation counts pieces and always keeps [SEP].
  const EncodeCase cases[] = {
      {"empty sentence", "", 256, {2, 3}},
      {"words, pieces, unknown",
       "Unaffable plays, CAFÉ xyz!",
       256,
       {2, 4, 5, 6, 7, 9, 13, 14, 1, 15, 3}},
      {"truncated to the limit", many, 256, truncated},
      {"truncated inside a word", "unaffable", 4, {2, 4, 5, 3}},
      {"exactly at the limit", "play play", 4, {2, 7, 7, 3}},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(tokenizer.encode(c.sentence, c.max_tokens), c.ids) << c.name;
  }
}

TEST(Tokenizer, VocabularyNeedsTheSpecialTokens) {
  // Each required token is removed in turn. [PAD] is not among them, so its absence is not tested.
  for (const char* missing : {"[CLS]", "[SEP]", "[UNK]"}) {
    std::vector<std::string> vocabulary;
    for (const std::string& token : kVocabulary) {
      if (token != missing) vocabulary.push_back(token);
    }
    try {
      zk_embed::Tokenizer tokenizer(vocabulary);
      // Reached only if the constructor returns; the catch expects the exact message that names
      // the missing token.
      ADD_FAILURE() << "accepted a vocabulary without " << missing;
    } catch (const zk_embed::Error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("the vocabulary has no ") + missing + " token");
    }
  }
}

}  // namespace
