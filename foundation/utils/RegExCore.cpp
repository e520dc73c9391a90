// The PCRE2 core under the product's regular-expression helpers.
#include "RegExCore.h"

#include <stdexcept>

namespace regexcore {

std::string ErrorText(int code) {
  PCRE2_UCHAR message[256];
  // pcre2_get_error_message answers a negative value for an unknown code or a buffer that is too
  // small. The text then falls back to "error " and the number.
  if (pcre2_get_error_message(code, message, sizeof message) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(message);
}

TRegExCode::TRegExCode(std::string_view pattern, uint32_t flags, bool anyCrlf, bool jit) {
  struct TContextFree {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
  };
  // A context is made only for anyCrlf; a null context gives PCRE2's default newline.
  std::unique_ptr<pcre2_compile_context, TContextFree> context;
  if (anyCrlf) {
    context.reset(pcre2_compile_context_create(nullptr));
    if (!context) throw std::bad_alloc();
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  FCode.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset,
                            context.get()));
  if (!FCode)
    throw std::invalid_argument("cannot compile regular expression \"" + std::string(pattern) + "\" at offset " +
                                std::to_string(offset) + ": " + ErrorText(error));
  // The JIT result is ignored. If JIT fails, pcre2_match uses the interpreter and finds the same
  // matches.
  if (jit) pcre2_jit_compile(FCode.get(), PCRE2_JIT_COMPLETE);
}

TRegExMatch::TRegExMatch(const TRegExCode& code)
    : FCode(code), FData(pcre2_match_data_create_from_pattern(code.Get(), nullptr)) {
  if (!FData) throw std::bad_alloc();
}

int TRegExMatch::Run(std::string_view text, std::size_t start, uint32_t options) {
  return pcre2_match(FCode.Get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                     FData.get(), nullptr);
}

uint32_t TRegExMatch::GroupCount() const { return pcre2_get_ovector_count(FData.get()); }

std::size_t TRegExMatch::Begin(long index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= GroupCount()) return std::string_view::npos;
  // The ovector stores pairs: group i begins at element 2i and ends at 2i+1. For example, group 1
  // reads elements 2 and 3.
  const PCRE2_SIZE value = pcre2_get_ovector_pointer(FData.get())[2 * index];
  return value == PCRE2_UNSET ? std::string_view::npos : value;
}

std::size_t TRegExMatch::End(long index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= GroupCount()) return std::string_view::npos;
  const PCRE2_SIZE value = pcre2_get_ovector_pointer(FData.get())[2 * index + 1];
  return value == PCRE2_UNSET ? std::string_view::npos : value;
}

std::string_view TRegExMatch::Group(std::string_view text, long index) const {
  const std::size_t begin = Begin(index), end = End(index);
  // A missing group, an inverted pair or a text shorter than the match answers an empty view
  // instead of reaching substr out of range.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin || end > text.size()) return {};
  return text.substr(begin, end - begin);
}

}  // namespace regexcore
