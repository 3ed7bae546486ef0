/* zpadvsend: builds one advisory, adds the field "MyField" to it and
 * publishes it, on its own subject (_ZP.<class>.<source>.<name>) or on a
 * destination subject.
 *
 *   zpadvsend [-h | -help]
 *   zpadvsend [destination|NULL [class source name [description]]]
 *
 * Exit status: 0 (also after a failed send), 1 when no session opens or the
 * advisory cannot be built. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zephyl/zp.h"
#include "zephyl/zpadv.h"
#include "zephyl/zpmsg.h"

/* The limits on class and source are only printed here; main passes both to zpadv_Init as typed. */
static void usage(const char *prog) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "%s           Use all hardwired defaults.\n\n", prog);
  fprintf(stderr, "%s <zp_Name>  Destination is specified but message is a dummy.\n\n", prog);
  fprintf(stderr, "%s <zp_Name> <advClass> <advSource> <advName>\n\n", prog);
  fprintf(stderr, "        <advClass> = ERROR | WARN | INFO\n\n");
  fprintf(stderr, "        <advSource> != SYSTEM\n\n");
  fprintf(stderr, "        <advName> = advise name, e.g. BAD_DOG.SPOT\n\n");
  fprintf(stderr, "%s <zp_Name> <advClass> <advSource> <advName> <advDesc>>\n\n", prog);
  fprintf(stderr, "        <advDesc> = human readable string.\n");
  fprintf(stderr, "          E.g. \"The disk on host alpha is full.\"\n\n");
}

int main(int argc, char **argv) {
  const char *destination = NULL; /* none: the advisory's own subject */
  const char *advClass = "WARN";
  const char *source = "advTutorial";
  const char *name = "ERR_TEST.IGNORE";
  const char *desc = "This is a test of the emergency broadcast system!";

  /* Help is looked for in the first argument only, and before zp_Init, so it needs no session. */
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "-help") == 0)) {
    usage(argv[0]);
    return 0;
  }
  /* The word NULL keeps the pointer null, so a class, source and name can follow while the
     advisory still goes out on its own subject. */
  if (argc > 1 && strcmp(argv[1], "NULL") != 0) destination = argv[1];
  /* Class, source and name are taken together or not at all: with "NULL ERROR" argc is 3, so ERROR
     is ignored and all three defaults stay. */
  if (argc > 4) {
    advClass = argv[2];
    source = argv[3];
    name = argv[4];
  }
  if (argc > 5) desc = argv[5];
  /* Stands in for a null destination in the printed text only; zpadv_Send still gets the null
     pointer. */
  const char *shownDestination = destination ? destination : "<default>";

  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }
  /* The advisory is built and extended in place, so zpadv_Init and zpmsg_Append are both given the
     size of the whole buffer, not the room left. */
  static unsigned char advisory[1024];
  rc = zpadv_Init(session, advisory, sizeof advisory, advClass, source, name, desc);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Error: %s in creating advise message\n", argv[0],
            zpadv_ErrorText(session, rc));
    return 1;
  }
  printf("Sending to [%s]:\n Advise class [%s]\n Advise source [%s]\n", shownDestination, advClass,
         source);
  printf(" Advise name [%s]\n Advise description [%s]\n\n\n", name, desc);
  /* Pushes the summary out before a later step can write an error to standard error. */
  fflush(stdout);

  rc = zpmsg_Append(session, advisory, sizeof advisory, "MyField", ZPMSG_STRING, 0,
                    "This is MY field data.");
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Error: %s in adding field to advise message", argv[0],
            zpmsg_ErrorText(session, rc));
    return 1;
  }
  rc = zpadv_Send(session, destination, advisory);
  if (rc != ZP_OK)
    fprintf(stderr, "%s: Error %s in sending advise message to \"%s\"\n", argv[0],
            zpadv_ErrorText(session, rc), shownDestination);
  /* Reached after a failed send too. It flushes what is still queued, so leaving without it could
     lose the advisory. */
  zp_Term(session);
  return 0;
}
