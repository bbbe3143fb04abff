/*
 * Zeroes a secret's bytes before the text is dropped or replaced, and the source's bytes after
 * copying.
 */
#include "lib/command_args.h"

#include <string.h>

namespace hv {
namespace {

void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

SecretText::~SecretText() { wipe(text_); }

void SecretText::take(std::string&& text) {
  wipe(text_);
  text_ = text;
  wipe(text);
}

}  // namespace hv
