/* Stands in for a core library that was built without its entry point. */
int norvalis_core_version(void) { return 1; }
