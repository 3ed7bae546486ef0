/* Platform layer: starting another program.
 *
 * Caller: the link, which starts the daemon when none answers. Nothing here
 * touches the event manager.
 *
 * Blocking: _zp_sysSpawn waits up to waitMs for the program to exit (a
 * daemon detaches at once) and never longer. */
#ifndef ZEPHYL_PLATFORM_SPAWN_H
#define ZEPHYL_PLATFORM_SPAWN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start program (looked up on PATH) with argv (NULL-terminated, argv[0]
 * included), never through a shell: standard input and output on /dev/null,
 * standard error shared, no other descriptor of this process inherited.
 * It starts with an empty signal mask and every signal at its default
 * disposition. Reaps it when it exits within waitMs. 1 when it was started, 0 when it
 * could not be. */
int _zp_sysSpawn(const char *program, char *const argv[], int waitMs);

#ifdef __cplusplus
}
#endif

#endif
