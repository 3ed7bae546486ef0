// Feeds arbitrary bytes to the subject validator; whatever it accepts is
// run through every subject operation and a subscription tree, which must
// stay inside the validated bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/subject.h"
#include "foundation/sublist.h"

namespace {

int32_t CountItem(void *arg, void *) {
  ++*static_cast<int32_t *>(arg);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly size bytes, so any read past them is caught.
  std::vector<uint8_t> bytes(data, data + size);
  int32_t length = subjValidate(bytes.data(), bytes.size());
  if (length < 0) return 0;
  bytes.resize(static_cast<size_t>(length));
  const void *subj = bytes.data();

  std::vector<char> text(static_cast<size_t>(length));
  if (subjToString(text.data(), length, subj, '.') == nullptr) abort();
  for (int32_t i = 1; i <= subjNumTokens(subj); i++) {
    if (subjFindToken(subj, i) == nullptr) abort();
  }

  SubList *tree = subListCreate();
  if (tree == nullptr) return 0;
  SubListHandle handle;
  int dummy = 0;
  if (subListInsert(tree, &handle, subj, &dummy) == 1) {
    int32_t matches = 0;
    subListMatch(tree, subj, CountItem, &matches);
    if (matches != 1) abort();  // a subscription matches itself exactly once
    subListFindWC(tree, subj, CountItem, &matches, 1);
    std::vector<uint8_t> rebuilt(static_cast<size_t>(length) + 1);
    if (subListSubject(&handle, rebuilt.data(), length + 1) != length) abort();
    if (memcmp(rebuilt.data(), subj, static_cast<size_t>(length)) != 0) abort();
    std::vector<char> again(static_cast<size_t>(length));
    if (subListSubjectString(&handle, again.data(), length, '.') < 0 || strcmp(again.data(), text.data()) != 0) abort();
    subListDeleteItem(&handle, &dummy);
  }
  subListDestroy(tree);

  std::vector<uint8_t> copy = bytes;
  while (subjRemoveLastToken(copy.data()) >= 0) {
  }
  return 0;
}
