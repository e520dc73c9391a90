// A shared library that is not libclamav: it has cl_init but none of the other entry points.
extern "C" __attribute__((visibility("default"))) int cl_init(unsigned int) { return 0; }
