// What the fake servers share: listening on loopback, and the command line
// that native tests spawn. The command line prints one line of JSON,
// {"port": N, "url": "http://127.0.0.1:N"}, once the server listens.
//   --port N        listen on N (default: a free port)
//   --stdin-exit    exit when stdin closes (for parents that spawn it)

// Starts `server` listening; answers {port, url, close()}.
export async function listenFake(server, { port = 0, host = '127.0.0.1' } = {}) {
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const actualPort = server.address().port;
  return {
    port: actualPort,
    url: `http://${host}:${actualPort}`,
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// Runs a fake from the command line: `start({port})` starts it; `args` are
// the remaining arguments, for options of its own.
export async function runFakeCli(start, args = process.argv.slice(2)) {
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const fake = await start({ port: Number(option('--port') ?? 0) }, option);
  process.stdout.write(JSON.stringify({ port: fake.port, url: fake.url }) + '\n');
  const stop = async () => {
    await fake.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.includes('--stdin-exit')) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  return fake;
}
