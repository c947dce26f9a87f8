/* The program the exec storm runs: exits at once. Linked statically, so an
 * exec opens one file and the storm measures the watch, not the loader. */
int main(void) { return 0; }
