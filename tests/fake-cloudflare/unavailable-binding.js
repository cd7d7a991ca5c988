// A binding the fake Cloudflare account has no stand-in for (browser
// rendering, AI Search): present, so readiness sees it, and every use fails.
// Inner binding: BINDING, the name shown in the error.
export default function makeUnavailable(env) {
  const fail = () => {
    throw new Error(`${env.BINDING} is not available in the fake Cloudflare account`);
  };
  return new Proxy({}, { get: (_, key) => (key === "then" ? undefined : fail) });
}
