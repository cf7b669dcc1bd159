/* A library that is not a self-registering server: it exports neither registration function. */
int NotARegistrationFunction(void) {
  return 0;
}
