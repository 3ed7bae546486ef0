/* The routing part of zprd's command line: the parameter file (-file), the
 * neighbour specifications (-neighbor, -all-neighbors) and their subject
 * lists, parsed into RouterParams records for the routing set-up.
 *
 * Callers: the daemon core's ParseArguments offers every word it does not
 * know to zprd_ParseOption and calls zprd_FinishOptions after the last
 * (daemon/routing.h); zprd_RouterInit (zprd_setup.cc) reads and frees the
 * records. Errors print their message and end the process (punt 15, punt 4,
 * or exit status 1 for a bad subject), as the daemon's own options do.
 *
 * Ownership: the neighbour list and zpd.zprdGlobalParams are made here;
 * the set-up frees each -neighbor record after use and keeps the global
 * one. The parameter file's words live until zprd_FinishOptions. */
#ifndef ZEPHYL_ROUTER_ZPRD_PARAMS_H
#define ZEPHYL_ROUTER_ZPRD_PARAMS_H

#include <stdio.h>

#include <string>
#include <vector>

using SubjectList = std::vector<std::vector<unsigned char>>;  // Subj values

struct RouterParams {
  RouterParams *next = nullptr;  // the -neighbor list, newest first
  bool hasHost = false;          // none for -all-neighbors
  std::string host;
  bool hasService = false, hasNetwork = false;
  std::string service, network;
  SubjectList importList, exportList, exchangeList, fixedList;
  bool proxy = false;
};

// Reads the next word of a parameter file into buf (size bytes): words are
// split at white space, quotes (' or ") group and are dropped, at most
// size - 1 characters are kept. Null at the end of the file.
char *ReadParamWord(FILE *file, char *buf, int size);
// The words of a parameter file, or empty with ok false after a reported
// failure.
std::vector<std::string> ReadParamFile(const char *path, bool *ok);
// Parses one -neighbor or -all-neighbors (words[0]) with what follows:
// the number of words consumed after the option word, 0 on failure.
int ParseNeighbor(int count, char **words, RouterParams **list);

// The parsed neighbour list (newest first), for the set-up and tests.
RouterParams *zprdNeighbourList();

#endif
