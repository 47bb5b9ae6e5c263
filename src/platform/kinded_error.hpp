#pragma once
// An error that callers tell apart by its kind, with the text that is shown for it.
#include <string>
#include <utility>

namespace corvane::platform {

template <class KindType>
class KindedError {
 public:
  using Kind = KindType;
  KindedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace corvane::platform
