// zprd's routing options and parameter file (see zprd_params.h).
#include "router/zprd_params.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "router/rtdiag.h"
#include "zephyl/zpevm.h"

// Must keep the shape of a timer callback: zprd_FinishOptions hands it to zpevm_AddTimer with the
// neighbour list as closure.
void zprd_RouterInit(Session *session, void *closure, int32_t kind, EvmEventId id);

namespace {

// A word of the parameter file keeps at most 127 characters; a subject of a
// neighbour specification converts into a block of 500 bytes, so a longer
// one is a bad subject name here rather than a failure of the set-up later.
enum { PARAM_WORD_SIZE = 128, PARAM_SUBJECT_SIZE = 500, PARAM_VECTOR_START = 16 };

RouterParams *neighbours = nullptr;  // newest first
bool fileRead = false;
// The parameter file's words, kept while the core parses them.
std::vector<std::string> fileWords;
// Points into the strings of fileWords, so those must not change or go while the core still parses
// from here.
std::vector<char *> fileVector;

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void commandLineError(const char *format, const char *word = nullptr) {
  derror(zpd.session, format, getProgName(), word);
  punt(ZPD_FATAL_COMMAND_LINE);
}

// Splits host[:service[:network]]; a part with no characters left is none,
// one between two adjacent ":" is the empty text.
void splitNeighbour(const char *spec, RouterParams *p) {
  // Examples: "h:7500:" gives service "7500" and no network; "h::n" gives an empty service that
  // still counts as present, and network "n". Text after a third colon is dropped.
  const char *colon = strchr(spec, ':');
  p->hasHost = true;
  p->host.assign(spec, colon ? static_cast<size_t>(colon - spec) : strlen(spec));
  if (colon == nullptr || colon[1] == 0) return;
  const char *service = colon + 1;
  colon = strchr(service, ':');
  p->hasService = true;
  p->service.assign(service, colon ? static_cast<size_t>(colon - service) : strlen(service));
  if (colon == nullptr || colon[1] == 0) return;
  const char *network = colon + 1;
  colon = strchr(network, ':');
  p->hasNetwork = true;
  p->network.assign(network, colon ? static_cast<size_t>(colon - network) : strlen(network));
}

}  // namespace

// Quotes may open and close inside a word, so a"b c"d reads as ab cd, and "" gives an empty word
// rather than the end of the file. A quote left open runs to the end of the file.
char *ReadParamWord(FILE *file, char *buf, int size) {
  int c;
  do {
    c = getc(file);
  } while (c != EOF && isSpace(c));
  if (c == EOF || ferror(file)) return nullptr;
  int kept = 0;
  int quote = 0;
  for (; c != EOF; c = getc(file)) {
    if (quote == 0 && isSpace(c)) break;
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    // Only the kind of quote that opened the group closes it; the other kind is kept as an
    // ordinary character.
    if (quote != 0 && c == quote) {
      quote = 0;
      continue;
    }
    // Characters past the limit are still read and dropped, so the tail of a long word does not
    // come back as the next word.
    if (kept < size - 1) buf[kept++] = static_cast<char>(c);
  }
  buf[kept] = 0;
  return buf;
}

std::vector<std::string> ReadParamFile(const char *path, bool *ok) {
  std::vector<std::string> words;
  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    derror(zpd.session, "%s: Unable to read parameters from %s\n", getProgName(), path);
    *ok = false;
    return words;
  }
  *ok = false;
  try {
    words.reserve(PARAM_VECTOR_START);
  } catch (const std::bad_alloc &) {
    fclose(file);
    derror(zpd.session, "%s: Unable to allocate space for file parameters\n", getProgName());
    return words;
  }
  char word[PARAM_WORD_SIZE];
  while (ReadParamWord(file, word, sizeof word) != nullptr) {
    // Names the step in progress, so the one handler below reports whether growing the vector or
    // copying the word ran out of memory.
    const char *failure = "%s: Unable to expand argument vector\n";
    try {
      // Room for the word and the null entry that ends the vector.
      if (words.size() + 2 > words.capacity()) words.reserve(words.capacity() * 3 / 2);
      failure = "%s: Unable to duplicate argument\n";
      words.emplace_back(word);
    } catch (const std::bad_alloc &) {
      words.clear();
      derror(zpd.session, failure, getProgName());
      fclose(file);
      return words;
    }
  }
  fclose(file);
  *ok = true;
  return words;
}

// The option word itself is not counted in the result. For "-neighbor h a.b -import c.d -file" it
// returns 4, and the caller steps on by 5 to reach "-file".
int ParseNeighbor(int count, char **words, RouterParams **list) {
  RouterParams *p = new (std::nothrow) RouterParams;
  if (p == nullptr) punt(ZPD_FATAL_NO_MEMORY);
  bool global = strcmp(words[0], "-all-neighbors") == 0;
  int consumed = 0;
  if (global) {
    if (zpd.zprdGlobalParams != nullptr) {
      derror(zpd.session, "%s: -all-neighbors must be the first routing parameter.\n",
             getProgName());
      delete p;
      return 0;
    }
    zpd.zprdGlobalParams = p;
  } else {
    p->next = *list;
    *list = p;
    if (count < 2) return 0;
    splitNeighbour(words[1], p);
    consumed = 1;
  }
  // Subjects given before any list word go to the exchange list. Each list word redirects those
  // that follow it, while -proxy leaves the current list as it is.
  SubjectList *current = &p->exchangeList;
  for (int i = 1 + consumed; i < count; i++) {
    const char *word = words[i];
    if (word[0] != '-') {
      std::vector<unsigned char> subject(PARAM_SUBJECT_SIZE);
      int32_t length = subjFromString(subject.data(), PARAM_SUBJECT_SIZE, word, '.');
      if (length < 1) {
        derror(zpd.session, "%s: Bad subject name: %s\n", getProgName(), word);
        exit(1);
      }
      // Cuts the block down to the converted length, so the stored vector's size is the subject's
      // size.
      subject.resize(length);
      current->push_back(std::move(subject));
    } else if (strcmp(word, "-import") == 0) {
      current = &p->importList;
    } else if (strcmp(word, "-export") == 0) {
      current = &p->exportList;
    } else if (strcmp(word, "-exchange") == 0) {
      current = &p->exchangeList;
    } else if (strcmp(word, "-fixed") == 0) {
      current = &p->fixedList;
    } else if (strcmp(word, "-proxy") == 0) {
      p->proxy = true;
    } else {
      break;  // the next option
    }
    consumed++;
  }
  return consumed;
}

RouterParams *zprdNeighbourList() { return neighbours; }

int32_t zprd_RoutingBuilt(void) { return 1; }

int32_t zprd_ParseOption(ZpdArgs *args) {
  const char *word = args->words[args->next];
  int left = args->count - args->next;
  if (strcmp(word, "-file") == 0) {
    if (left < 2) commandLineError("%s: -file requires a file name to follow\n");
    // A -file word inside the parameter file also ends up here and is refused, before it could
    // replace the words being parsed.
    if (fileRead) commandLineError("%s: Only one -file permitted.\n");
    // The file's words take the place of the argument vector below, so anything after the file
    // name would be lost.
    if (left > 2) commandLineError("%s: -file must be the last thing on the command line\n");
    bool ok = false;
    fileWords = ReadParamFile(args->words[args->next + 1], &ok);
    if (!ok) punt(ZPD_FATAL_NO_MEMORY);
    fileRead = true;
    fileVector.clear();
    try {
      fileVector.reserve(fileWords.size() + 1);
    } catch (const std::bad_alloc &) {
      derror(zpd.session, "%s: Unable to expand argument vector\n", getProgName());
      punt(ZPD_FATAL_NO_MEMORY);
    }
    for (std::string &w : fileWords) fileVector.push_back(w.data());
    // Ends the vector with a null as argv does; the count set below leaves it out.
    fileVector.push_back(nullptr);
    args->words = fileVector.data();
    args->count = static_cast<int>(fileWords.size());
    // Starts at 0 because the file's words have no program name in front.
    args->next = 0;
    return 1;
  }
  if (strcmp(word, "-neighbor") == 0 || strcmp(word, "-all-neighbors") == 0) {
    if (left < 2) punt(ZPD_FATAL_COMMAND_LINE);
    int consumed = ParseNeighbor(left, args->words + args->next, &neighbours);
    if (consumed == 0) punt(ZPD_FATAL_COMMAND_LINE);
    args->next += 1 + consumed;
    return 1;
  }
  return 0;
}

int32_t zprd_FinishOptions(void) {
  rtProgName = getProgName();
  rtDebsw = &zpd.debsw;
  // The records hold their own copies of hosts and subjects, so the file's words can go now; the
  // pointers are cleared before the strings they point into.
  fileVector.clear();
  fileWords.clear();
  // Only -neighbor records are on this list, so -all-neighbors alone starts no routing set-up.
  if (neighbours == nullptr) return 0;
  EvmEventId id = 0;
  // The set-up runs from the event loop, a millisecond or more later, and not inside option
  // parsing.
  zpevm_AddTimer(zpd.session, &id, 1, zprd_RouterInit, neighbours);
  return 1;
}
