/**
 * Where the incoming-request dialog lives: outside the router, for the whole life of the page.
 * The dialog itself is not built yet.
 */
export function IncomingRequestHost() {
  return null;
}
