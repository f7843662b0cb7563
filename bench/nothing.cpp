// qorvel-bench-nothing: a static program that does nothing, so that timing its runs gives what
// starting a process costs here: fork, exec, the C library's start, exit and wait.
int main() {
  return 0;
}
