/* The export macro of the public interface.
 *
 * This is a public header: it includes nothing and compiles as C and as C++.
 *
 * The libraries are compiled with hidden visibility, so that the shared
 * flavours (libzpcst.so, libzpXt.so) export only what a public header
 * declares: every public function and variable carries ZP_EXPORT. In an
 * application the macro is harmless; it also keeps the application's own
 * event manager operations (libzpcst) visible to the library.
 */
#ifndef ZEPHYL_ZPEXPORT_H
#define ZEPHYL_ZPEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZP_EXPORT __attribute__((visibility("default")))
#else
#define ZP_EXPORT
#endif

#endif
