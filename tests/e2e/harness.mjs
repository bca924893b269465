// Shared pieces of the browser tests: start the built nimbrel in demo mode
// on a free loopback port, and launch Debian's Chromium through
// playwright-core (taken from the web UI's node_modules).
//
// Environment (set by CTest, see CMakeLists.txt):
//   NIMBREL_BINARY         the built executable
//   NIMBREL_UI_DIR         web/ui, whose node_modules holds playwright-core
//   NIMBREL_E2E_ARTIFACTS  where failure screenshots and server logs go
//   CHROMIUM               the browser (default /usr/bin/chromium)
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the browser tests through ctest -L e2e)`);
  return value;
}

const { chromium } = createRequire(path.join(required("NIMBREL_UI_DIR"), "package.json"))(
  "playwright-core",
);

export const artifactsDir = process.env.NIMBREL_E2E_ARTIFACTS || path.join(os.tmpdir(), "nimbrel-e2e");

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForHealth(baseUrl, child, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`nimbrel exited with status ${child.exitCode}`);
    try {
      const response = await fetch(`${baseUrl}/api/v1/health`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nimbrel did not answer ${baseUrl}/api/v1/health in time`);
}

// Starts nimbrel in demo mode with a fresh data directory. Returns
// { baseUrl, log(), stop() }.
export async function startNimbrel() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-e2e-data-"));
  const port = await freePort();
  const env = { ...process.env };
  // No OAuth client: demo mode, whatever the caller's environment holds.
  env.NIMBREL_CLIENT_ID = "";
  env.NIMBREL_CLIENT_SECRET = "";
  const child = spawn(
    required("NIMBREL_BINARY"),
    ["--data", dataDir, "--host", "127.0.0.1", "--port", String(port)],
    { env, stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const baseUrl = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    await waitForHealth(baseUrl, child, 15000);
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\n--- nimbrel output ---\n${output}`);
  }
  return { baseUrl, log: () => output, stop };
}

// Headless Chromium with a fresh profile and no background traffic.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs `body(page)` on a new page; on failure saves a screenshot and the
// server's output under artifactsDir before passing the error on.
export async function withPage(browser, server, name, body) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await body(page);
  } catch (error) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const shot = path.join(artifactsDir, `${name}.png`);
    await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
    fs.writeFileSync(path.join(artifactsDir, `${name}.server.log`), server.log());
    error.message += `\n(screenshot: ${shot})`;
    throw error;
  } finally {
    await page.close();
  }
}
