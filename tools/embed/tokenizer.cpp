/*
 * Turns a sentence into vocabulary ids in the uncased BERT manner. basic_tokens drops NUL, invalid
 * bytes and controls, turns whitespace into spaces, isolates CJK ideographs and applies NFC. It
 * then splits on whitespace, lowercases, strips accents by NFD and dropping nonspacing marks, and
 * cuts punctuation into tokens of its own. wordpieces splits each token by greedy longest match
 * against the vocabulary, marking continuations with "##". encode frames the ids with [CLS] and
 * [SEP] and truncates to a length.
 */
#include "tokenizer.h"

#include <utf8proc.h>

#include <cstdlib>

#include "error.h"

namespace zk_embed {

namespace {

using Codepoints = std::vector<int32_t>;

constexpr int32_t kReplacement = 0xFFFD;
// Words longer than this many characters become [UNK] without a search.
constexpr size_t kMaxWordCharacters = 100;

// Invalid UTF-8 bytes become U+FFFD, which the clean-up then drops.
Codepoints decode(const std::string& text) {
  Codepoints codepoints;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t position = 0;
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  while (position < length) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes + position, length - position, &codepoint);
    // An invalid sequence costs one byte: a lone 0xFF byte between "a" and "b" decodes to a,
    // U+FFFD, b, with decoding resuming at the next byte.
    if (used < 0) {
      codepoints.push_back(kReplacement);
      ++position;
    } else {
      codepoints.push_back(codepoint);
      position += used;
    }
  }
  return codepoints;
}

std::string encode_utf8(const Codepoints& codepoints) {
  std::string text;
  utf8proc_uint8_t bytes[4];
  for (int32_t codepoint : codepoints) {
    const utf8proc_ssize_t length = utf8proc_encode_char(codepoint, bytes);
    text.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  }
  return text;
}

// Composition (NFC) or decomposition (NFD) of valid code points.
Codepoints normalize(const Codepoints& codepoints, bool compose) {
  // Empty input is returned without calling utf8proc.
  if (codepoints.empty()) return codepoints;
  const std::string text = encode_utf8(codepoints);
  utf8proc_uint8_t* result = nullptr;
  const auto options = static_cast<utf8proc_option_t>(
      UTF8PROC_STABLE | (compose ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE));
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &result, options);
  // On a utf8proc error the input comes back unnormalized.
  if (length < 0) return codepoints;
  Codepoints normalized = decode(std::string(reinterpret_cast<char*>(result), length));
  // utf8proc_map allocates its result with malloc, so it is released with free.
  std::free(result);
  return normalized;
}

bool is_whitespace(int32_t c) {
  // Zs covers the Unicode space separators, such as the no-break space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
}

// Every "other" category (Cc, Cf, Cs, Co, Cn) except the whitespace controls.
bool is_control(int32_t c) {
  // Tab, newline and CR are Cc; they are excluded so that basic_tokens, which tests for controls
  // first, turns them into spaces instead of dropping them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return false;
  }
}

// ASCII symbols count as punctuation too ("$", "+", "^", "`" ...), as in BERT's vocabulary.
bool is_punctuation(int32_t c) {
  // These ranges cover all printable ASCII other than letters and digits.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// The CJK Unified Ideographs blocks and their extensions and compatibility forms (not
// Hiragana, Katakana or Hangul, which are written with spaces).
bool is_cjk(int32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::vector<Codepoints> split_on_whitespace(const Codepoints& text) {
  std::vector<Codepoints> words;
  Codepoints word;
  for (int32_t c : text) {
    if (is_whitespace(c)) {
      // Runs of whitespace collapse, and leading or trailing whitespace yields no empty word.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

Tokenizer::Tokenizer(const std::vector<std::string>& vocabulary) : vocabulary_(vocabulary) {
  for (size_t id = 0; id < vocabulary_.size(); ++id) {
    ids_.emplace(vocabulary_[id], static_cast<int32_t>(id));
  }
  auto special = [&](const char* name) {
    const auto found = ids_.find(name);
    // All three specials must be present: encode emits [CLS] and [SEP], and wordpieces falls back
    // to [UNK].
    if (found == ids_.end()) throw Error(std::string("the vocabulary has no ") + name + " token");
    return found->second;
  };
  cls_ = special("[CLS]");
  sep_ = special("[SEP]");
  unk_ = special("[UNK]");
}

std::vector<std::string> Tokenizer::basic_tokens(const std::string& text) {
  Codepoints cleaned;
  for (int32_t c : decode(text)) {
    // U+FFFD is dropped whether it came from invalid bytes or was in the text itself.
    if (c == 0 || c == kReplacement || is_control(c)) continue;
    if (is_whitespace(c)) {
      cleaned.push_back(' ');
    } else if (is_cjk(c)) {
      // Spaces on both sides make every ideograph a word of its own.
      cleaned.insert(cleaned.end(), {' ', c, ' '});
    } else {
      cleaned.push_back(c);
    }
  }
  std::vector<std::string> tokens;
  for (const Codepoints& word : split_on_whitespace(normalize(cleaned, true))) {
    Codepoints lowered;
    // Lowercasing is done per code point, after NFC.
    for (int32_t c : word) lowered.push_back(utf8proc_tolower(c));
    Codepoints stripped;
    // NFD splits accented letters into a base letter and marks, and dropping the Mn marks turns
    // "café" into "cafe".
    for (int32_t c : normalize(lowered, false)) {
      if (utf8proc_category(c) != UTF8PROC_CATEGORY_MN) stripped.push_back(c);
    }
    Codepoints piece;
    for (int32_t c : stripped) {
      // Each punctuation mark becomes a token of its own: "don't!" gives "don", "'", "t", "!".
      if (is_punctuation(c)) {
        if (!piece.empty()) tokens.push_back(encode_utf8(piece));
        piece.clear();
        tokens.push_back(encode_utf8({c}));
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) tokens.push_back(encode_utf8(piece));
  }
  return tokens;
}

std::vector<std::string> Tokenizer::wordpieces(const std::string& word) const {
  const Codepoints characters = decode(word);
  // Longer words become a single [UNK] without a search.
  if (characters.size() > kMaxWordCharacters) return {vocabulary_[unk_]};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < characters.size()) {
    size_t end = characters.size();
    std::string match;
    // Tries the longest remaining span first and shrinks it one character at a time; every piece
    // after the first carries the "##" prefix, so "playing" gives "play", "##ing" when both are in
    // the vocabulary.
    for (; end > start; --end) {
      std::string candidate =
          (start > 0 ? "##" : "") +
          encode_utf8(Codepoints(characters.begin() + start, characters.begin() + end));
      if (ids_.count(candidate) != 0) {
        match = std::move(candidate);
        break;
      }
    }
    // If any position has no match, the whole word becomes one [UNK], and the pieces already found
    // are dropped.
    if (match.empty()) return {vocabulary_[unk_]};
    pieces.push_back(std::move(match));
    start = end;
  }
  return pieces;
}

std::vector<int32_t> Tokenizer::encode(const std::string& sentence, size_t max_tokens) const {
  std::vector<int32_t> ids{cls_};
  // With max_tokens 5 the limit is 4, leaving [CLS], three pieces and [SEP]; with max_tokens below
  // 2 the result is still [CLS] [SEP].
  const size_t limit = max_tokens < 2 ? 0 : max_tokens - 1;  // room for [SEP]
  for (const std::string& word : basic_tokens(sentence)) {
    for (const std::string& piece : wordpieces(word)) {
      // Truncation can cut a word between its pieces.
      if (ids.size() >= limit) break;
      // Every piece is a vocabulary string, either found in ids_ or the [UNK] text, so at always
      // finds it.
      ids.push_back(ids_.at(piece));
    }
    if (ids.size() >= limit) break;
  }
  ids.push_back(sep_);
  return ids;
}

}  // namespace zk_embed
