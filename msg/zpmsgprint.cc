// One-line printing of messages and values for people.
//
// Values arrive in host form through zpmsg_Apply, which already turns a
// value that has no host form into ZPMSG_BADDATA. Nested messages recurse;
// the depth is carried along and capped so that a deeply nested message
// cannot exhaust the stack.
#include <cstdio>
#include <cstring>

#include "foundation/subject.h"
#include "zephyl/zpmsg.h"

namespace {

// Room for one value converted to text, or one subject's dotted text.
constexpr uint32_t kTextRoom = 1000;

struct PrintContext {
  FILE *stream;
  uint32_t depth;  // of the message being printed; the outermost is 1
};

void printItemAt(Session *session, uint32_t type, uint32_t size, const void *data, FILE *stream,
                 uint32_t depth);

void printBadData(FILE *stream) { std::fputs("BADDATA", stream); }

int32_t zpmsg_PrintCallback(Session *session, const char *name, uint32_t type, uint32_t size,
                            void *data, void *closure) {
  auto *ctx = static_cast<PrintContext *>(closure);
  if (name) std::fprintf(ctx->stream, " %s=", name);
  printItemAt(session, type, size, data, ctx->stream, ctx->depth);
  return 0;
}

void printMessageAt(Session *session, const ZpMsg *msg, FILE *stream, uint32_t depth) {
  PrintContext ctx{stream, depth};
  std::fputc('{', stream);
  zpmsg_Apply(session, msg, nullptr, zpmsg_PrintCallback, &ctx, nullptr);
  std::fputc('}', stream);
  std::fflush(stream);
}

// size is the value's size as the message gave it; 0 (a caller's own Subj,
// which measures itself as it does for zpmsg_Append) means its length word.
void printSubject(const void *subj, uint32_t size, FILE *stream) {
  char text[kTextRoom];
  if (size == 0) size = static_cast<uint32_t>(subjLength(subj));
  if (subjValidate(subj, size) < 0 ||
      subjToString(text, static_cast<int32_t>(sizeof text), subj, '.') == nullptr) {
    printBadData(stream);
    return;
  }
  std::fprintf(stream, "[%s]", text);
}

void printScalar(Session *session, uint32_t type, uint32_t size, const void *data, FILE *stream) {
  char text[kTextRoom];
  if (zpmsg_Conv(session, ZPMSG_STRING, sizeof text, text, type, size, data) == ZP_OK)
    std::fputs(text, stream);
}

// depth is that of the message holding the value.
void printItemAt(Session *session, uint32_t type, uint32_t size, const void *data, FILE *stream,
                 uint32_t depth) {
  switch (type) {
    case ZPMSG_BADDATA:
      printBadData(stream);
      break;
    case ZPMSG_MSG:
      if (data == nullptr || depth >= ZPMSG_MAX_DEPTH)
        printBadData(stream);
      else
        printMessageAt(session, data, stream, depth + 1);
      break;
    case ZPMSG_SUBJECT:
      if (data == nullptr)
        printBadData(stream);
      else
        printSubject(data, size, stream);
      break;
    case ZPMSG_DATETIME:
    case ZPMSG_BOOLEAN:
    case ZPMSG_IPDATA:
    case ZPMSG_INT:
    case ZPMSG_UINT:
    case ZPMSG_REAL:
      printScalar(session, type, size, data, stream);
      break;
    case ZPMSG_OPAQUE:
      std::fprintf(stream, "[%ld opaque bytes]", static_cast<long>(size));
      break;
    case ZPMSG_STRING: {
      // The text stops at its NUL or at the end of the value, whichever
      // comes first: a received string need not carry its NUL. Size 0 means
      // the caller's own text, measured to its NUL as zpmsg_Conv does (a
      // string read from a message never comes with size 0 and a non-empty
      // text).
      const char *text = static_cast<const char *>(data);
      std::fputc('"', stream);
      if (text) std::fwrite(text, 1, size == 0 ? std::strlen(text) : strnlen(text, size), stream);
      std::fputc('"', stream);
      break;
    }
    case ZPMSG_ENCRYPTED:
      std::fprintf(stream, "[%ld encrypted bytes]", static_cast<long>(size));
      break;
    default:
      break;
  }
}

FILE *orStdout(FILE *stream) { return stream ? stream : stdout; }

}  // namespace

extern "C" {

void zpmsg_PrintItem(Session *session, uint32_t type, uint32_t size, const void *data,
                     FILE *stream) {
  printItemAt(session, type, size, data, orStdout(stream), 1);
}

void zpmsg_Print(Session *session, const ZpMsg *msg, FILE *stream) {
  printMessageAt(session, msg, orStdout(stream), 1);
}

}  // extern "C"
