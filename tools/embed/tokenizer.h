// BERT's tokenization: the basic tokenizer (clean-up, CJK characters as words, NFC, whitespace
// split, lower case, accent stripping, punctuation split) and WordPiece (greedy longest match
// against the vocabulary, "##" for pieces inside a word, [UNK] for words without a match),
// framed by [CLS] and [SEP]. Unicode properties come from utf8proc.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zk_embed {

class Tokenizer {
 public:
  // `vocabulary` holds one token per id; it must contain [CLS], [SEP] and [UNK].
  explicit Tokenizer(const std::vector<std::string>& vocabulary);

  // The ids of `sentence` (UTF-8) framed by [CLS] and [SEP], truncated to `max_tokens` ids in
  // all; an empty sentence gives [CLS] [SEP].
  std::vector<int32_t> encode(const std::string& sentence, size_t max_tokens) const;

  // The words of the basic tokenizer, before WordPiece.
  static std::vector<std::string> basic_tokens(const std::string& text);
  // The WordPiece pieces of one basic token.
  std::vector<std::string> wordpieces(const std::string& word) const;

  const std::string& token(int32_t id) const { return vocabulary_[id]; }

 private:
  std::vector<std::string> vocabulary_;
  std::unordered_map<std::string, int32_t> ids_;
  int32_t cls_ = -1, sep_ = -1, unk_ = -1;
};

}  // namespace zk_embed
