# find_package(Zephyl): the flavours of the client library as imported
# targets, Zephyl::zp (libzp.a, the default event manager), Zephyl::zpcst
# (libzpcst.so, the application's own event manager) and, where it was
# built, Zephyl::zpXt (the X Toolkit's).
include(CMakeFindDependencyMacro)
# The X Toolkit flavour links X11::Xt; the others need nothing more.
find_package(X11 QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/ZephylTargets.cmake)
