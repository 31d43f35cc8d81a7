// Carrier of the shared precompiled headers (see cmake/modules.cmake).
