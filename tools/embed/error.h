// The engine's one failure type: the program reports it with one message and a non-zero exit.
#pragma once

#include <stdexcept>

namespace zk_embed {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zk_embed
