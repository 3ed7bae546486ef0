/* zpsendmsg: builds one message of ten typed fields (two of them named
 * "Rowing") and publishes it on a subject.
 *
 *   zpsendmsg <subject>
 *
 * Exit status: 0 (also after a failed send), 1 for a short command line,
 * when no session opens or the message cannot be built. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpmsg.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <subject>\n", argv[0]);
    return 1;
  }
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }

  /* Values in host form; the message stores each big-endian at the size
   * given. */
  static unsigned char msg[2048];
  const int16_t football = -6;
  const float basketball = 8.125f;
  const uint32_t iceHockey = 94;
  const double swimming = -195.667;
  const uint32_t fieldHockey = 1;
  const int32_t decathlon = 4660;
  const struct {
    const char *name;
    uint32_t type, size;
    const void *value;
  } fields[] = {
      {"Soccer", ZPMSG_STRING, 0, "Hi there!"},
      {"Football", ZPMSG_INT, 2, &football},
      {"Basketball", ZPMSG_REAL, 4, &basketball},
      {"Baseball", ZPMSG_STRING, 0, "bat"},
      {"Ice_Hockey", ZPMSG_UINT, 4, &iceHockey},
      {"Swimming", ZPMSG_REAL, 8, &swimming},
      {"Rowing", ZPMSG_OPAQUE, 13, "opaque stuff"},
      {"Field_Hockey", ZPMSG_BOOLEAN, 4, &fieldHockey},
      {"Rowing", ZPMSG_STRING, 0, "Note: same field can occur more than once in a msg!"},
      {"Decathlon", ZPMSG_INT, 4, &decathlon},
  };

  rc = zpmsg_Init(session, msg, sizeof msg);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: error %s in creating message\n", argv[0], zpmsg_ErrorText(session, rc));
    return 1;
  }
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    rc = zpmsg_Append(session, msg, sizeof msg, fields[i].name, fields[i].type, fields[i].size,
                      fields[i].value);
    if (rc != ZP_OK) {
      fprintf(stderr, "%s: error %s in appending to message\n", argv[0],
              zpmsg_ErrorText(session, rc));
      return 1;
    }
  }

  rc = zp_Send(session, argv[1], ZPMSG_MSG, 0, msg);
  if (rc != ZP_OK)
    fprintf(stderr, "%s: error %s in sending msg to [%s]\n", argv[0], zp_ErrorText(session, rc),
            argv[1]);
  zp_Term(session);
  return 0;
}
