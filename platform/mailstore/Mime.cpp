// MIME work of the mail store through GMime: header words, addresses, attachments.
#include "MailStorePrivate.h"

#include <gmime/gmime.h>

#include <mutex>

namespace platform::mailstore_detail {

namespace {

// MIME trees deeper than this are not walked further (a hostile message can
// nest thousands of levels).
constexpr int kMaxDepth = 200;

// GMime must be set up before any parse; call_once runs g_mime_init once per process and makes
// concurrent first callers wait for it.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// This releases the reference a TGPtr holds, so only pointers the code owns may be put into one.
struct TObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using TGPtr = std::unique_ptr<T, TObjectUnref>;

// The stream and parser are released on return; the answer is null when GMime builds no message,
// and every caller checks for that.
TGPtr<GMimeMessage> Parse(std::string_view message) {
  InitGMime();
  TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return TGPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// A null text gives ""; text that is not valid UTF-8 has its bad sequences replaced by
// g_utf8_make_valid.
std::string ToUtf8(const char* text) {
  if (!text) return {};
  std::string s(text);
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

bool IsAttachment(GMimeObject* object, GMimeObject* parent) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    // An attached mail counts as one attachment unless shown inline.
    const char* disposition = g_mime_object_get_disposition(object);
    return !disposition || g_ascii_strcasecmp(disposition, "inline") != 0;
  }
  if (!GMIME_IS_PART(object)) return false;
  GMimePart* part = GMIME_PART(object);
  if (g_mime_part_is_attachment(part)) return true;
  const char* disposition = g_mime_object_get_disposition(object);
  if (disposition) return false;  // "inline" or something unknown
  if (!g_mime_part_get_filename(part)) return false;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type && g_mime_content_type_is_type(type, "text", "*")) return false;
  // A named image inside multipart/related belongs to the HTML text.
  if (parent && GMIME_IS_MULTIPART(parent)) {
    GMimeContentType* ptype = g_mime_object_get_content_type(parent);
    if (ptype && g_mime_content_type_is_type(ptype, "multipart", "related")) return false;
  }
  return true;
}

// Calls visit(object) for every attachment in part order.
template <class F>
void WalkAttachments(GMimeObject* object, GMimeObject* parent, int depth, F& visit) {
  // Past kMaxDepth the walk stops without error, so such a message reports fewer attachments.
  if (!object || depth > kMaxDepth) return;
  if (IsAttachment(object, parent)) {
    // An attachment is visited whole and its inside (an attached mail's own parts) is not
    // searched.
    visit(object);
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i)
      WalkAttachments(g_mime_multipart_get_part(multipart, i), object, depth + 1, visit);
  }
}

// A leaf part gives its content decoded through its data wrapper, and an attached mail gives the
// inner message written out; any other object, such as a multipart, gives "".
std::string DecodedContent(GMimeObject* object) {
  TGPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content) g_mime_data_wrapper_write_to_stream(content, out.get());
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  // The byte array belongs to the stream, so it is copied before out is released at return.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool RemoveAttachmentParts(GMimeObject* object, int depth) {
  if (!GMIME_IS_MULTIPART(object) || depth > kMaxDepth) return false;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  bool removed = false;
  // Children go from last to first, so removing index i does not shift the indices still to be
  // visited.
  for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
    GMimeObject* child = g_mime_multipart_get_part(multipart, i);
    if (IsAttachment(child, object)) {
      GMimeObject* gone = g_mime_multipart_remove_at(multipart, i);
      // The removed part is released here.
      if (gone) g_object_unref(gone);
      removed = true;
    } else if (RemoveAttachmentParts(child, depth + 1)) {
      removed = true;
    }
  }
  return removed;
}

// Groups are flattened into their members with the same kind, and groups nested more than four
// deep are skipped; only mailbox entries are added.
void AddAddresses(InternetAddressList* list, const std::string& kind, std::vector<TMailAddress>& out,
                  int depth = 0) {
  if (!list || depth > 4) return;
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AddAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), kind, out,
                   depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      TMailAddress entry;
      entry.Name = ToUtf8(internet_address_get_name(address));
      entry.Address = ToUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
      entry.Kind = kind;
      out.push_back(std::move(entry));
    }
  }
}

}  // namespace

std::string DecodeHeaderText(std::string_view raw) {
  InitGMime();
  std::string text(raw);
  // GMime decodes the encoded words; text becomes a NUL-terminated copy, so nothing after an
  // embedded NUL is seen.
  char* decoded = g_mime_utils_header_decode_text(nullptr, text.c_str());
  std::string out = ToUtf8(decoded);
  g_free(decoded);
  return out;
}

std::string EncodeHeaderText(std::string_view utf8) {
  InitGMime();
  std::string text;
  // A header value is one line: line ends become blanks.
  for (char c : utf8) text += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // Pure ASCII comes back unencoded; anything else is made valid UTF-8 first, then encoded with
  // the utf-8 charset.
  if (ascii) return text;
  char* encoded = g_mime_utils_header_encode_text(nullptr, ToUtf8(text.c_str()).c_str(), "utf-8");
  std::string out = encoded ? encoded : "";
  g_free(encoded);
  return out;
}

std::vector<TMailAddress> ParseAddresses(const std::vector<std::string>& headerLines) {
  InitGMime();
  std::vector<TMailAddress> out;
  // Results are grouped by kind in this order, and in header order within a kind, so From
  // addresses come before To whatever the header order is.
  static const char* const kKinds[] = {"From", "Sender", "To", "Cc", "Bcc"};
  for (const char* kind : kKinds) {
    // Every field of that name, in header order, with its continuation lines.
    for (size_t i = 0; i < headerLines.size(); ++i) {
      const std::string& line = headerLines[i];
      size_t colon = line.find(':');
      // The name is taken as the text before the first colon, with trailing blanks trimmed.
      if (colon == std::string::npos || line.empty() || line[0] == ' ' || line[0] == '\t') continue;
      std::string name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (g_ascii_strcasecmp(name.c_str(), kind) != 0) continue;
      std::string value = line.substr(colon + 1);
      for (size_t j = i + 1; j < headerLines.size() && !headerLines[j].empty() &&
                             (headerLines[j][0] == ' ' || headerLines[j][0] == '\t');
           ++j)
        value += headerLines[j];
      // A list that fails to parse is null and adds nothing.
      InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
      AddAddresses(list, kind, out);
      if (list) g_object_unref(list);
    }
  }
  return out;
}

// Indexes are 1-based in walk order, the same order AttachmentBytes counts in. Size is the decoded
// size, so each attachment is decoded in full; a message that does not parse gives an empty list.
std::vector<TAttachmentInfo> FindAttachments(std::string_view message) {
  std::vector<TAttachmentInfo> out;
  TGPtr<GMimeMessage> parsed = Parse(message);
  if (!parsed) return out;
  auto visit = [&](GMimeObject* object) {
    TAttachmentInfo info;
    info.Index = static_cast<int>(out.size()) + 1;
    if (GMIME_IS_PART(object)) info.FileName = ToUtf8(g_mime_part_get_filename(GMIME_PART(object)));
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type) {
      // The media type and subtype are joined with '/', a missing side becomes "" (e.g. "image/"),
      // and the result is lower-cased.
      info.ContentType = std::string(g_mime_content_type_get_media_type(type) ? g_mime_content_type_get_media_type(type) : "") +
                         "/" + (g_mime_content_type_get_media_subtype(type) ? g_mime_content_type_get_media_subtype(type) : "");
      for (char& c : info.ContentType) c = static_cast<char>(g_ascii_tolower(c));
    }
    info.Size = static_cast<int64_t>(DecodedContent(object).size());
    out.push_back(std::move(info));
  };
  WalkAttachments(g_mime_message_get_mime_part(parsed.get()), nullptr, 0, visit);
  return out;
}

// index is 1-based; 0, a negative index or one past the last attachment gives std::nullopt.
std::optional<std::string> AttachmentBytes(std::string_view message, int index) {
  TGPtr<GMimeMessage> parsed = Parse(message);
  if (!parsed) return std::nullopt;
  int seen = 0;
  std::optional<std::string> result;
  auto visit = [&](GMimeObject* object) {
    if (++seen == index) result = DecodedContent(object);
  };
  WalkAttachments(g_mime_message_get_mime_part(parsed.get()), nullptr, 0, visit);
  return result;
}

// The answer is std::nullopt when the message does not parse, has no body or has nothing to
// remove. Otherwise GMime writes the message again, with the line-end style of its first line.
std::optional<std::string> WithoutAttachments(std::string_view message) {
  TGPtr<GMimeMessage> parsed = Parse(message);
  if (!parsed) return std::nullopt;
  GMimeObject* root = g_mime_message_get_mime_part(parsed.get());
  if (!root) return std::nullopt;
  bool removed = false;
  if (IsAttachment(root, nullptr)) {
    // The whole body is one attachment: it becomes an empty text.
    TGPtr<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(text.get(), "");
    g_mime_message_set_mime_part(parsed.get(), GMIME_OBJECT(text.get()));
    removed = true;
  } else {
    removed = RemoveAttachmentParts(root, 0);
  }
  if (!removed) return std::nullopt;
  THeaderSplit split = SplitHeader(message);
  // The options are a copy of the defaults and are freed after the write.
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, split.Crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
  TGPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(parsed.get()), options, out.get());
  g_mime_format_options_free(options);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace platform::mailstore_detail
