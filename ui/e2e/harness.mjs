// What every browser test needs: the gateway, a server for the built pages,
// a fresh headless Chromium with the recording bridge stand-in, and helpers
// that talk to the gateway directly.
import { spawn } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, '..', 'dist');
export const ARTIFACTS = join(here, 'artifacts');

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-quic',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
};

/** Serves ui/dist the way the program does: exact path, then ".html", then "/index.html", else the list page. */
export function startPageServer() {
  const find = (path) => {
    let p = path.length > 1 ? path.replace(/\/+$/, '') : path;
    if (p === '/') p = '/index.html';
    for (const candidate of [p, `${p}.html`, `${p}/index.html`, '/index.html']) {
      const file = normalize(join(DIST, candidate));
      if (file.startsWith(DIST) && existsSync(file) && statSync(file).isFile()) return file;
    }
    return null;
  };
  const server = http.createServer((req, res) => {
    const file = find(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

/** Starts the gateway through QUILLFEN_TEST_GATEWAY and waits for its port. */
export function startGateway(origin) {
  const command = process.env.QUILLFEN_TEST_GATEWAY;
  if (!command) throw new Error('QUILLFEN_TEST_GATEWAY is not set');
  // The command may carry arguments of its own; the origin is passed as "$1".
  const child = spawn('/bin/sh', ['-c', `${command} "$1"`, 'quillfen-test-gateway', origin], {
    detached: true,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const kill = () => {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    };
    const timer = setTimeout(() => {
      kill();
      reject(new Error('the gateway printed no port within 15 s'));
    }, 15000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the gateway ended early with ${code}`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const port = Number(line.trim());
      if (!/^\d+$/.test(line.trim()) || port < 1 || port > 65535) {
        kill();
        reject(new Error(`the gateway printed no port: ${line}`));
        return;
      }
      child.stdout.resume();
      const stop = () =>
        new Promise((r) => {
          if (child.exitCode !== null || child.signalCode !== null) return r();
          child.once('exit', () => r());
          kill();
        });
      resolve({ port, base: `http://127.0.0.1:${port}`, stop });
    });
  });
}

/** Installs the recording bridge stand-in and the stored port before any page script runs. */
function installPage({ port, bridge, locale }) {
  try {
    localStorage.setItem('mcp_port', String(port));
    if (locale && localStorage.getItem('locale') === null) localStorage.setItem('locale', locale);
  } catch {}
  window.__pwned = undefined;
  if (!bridge) return;
  const calls = [];
  window.__bridgeCalls = calls;
  // Tests may change an answer while the page runs.
  window.__bridgeAnswers = bridge;
  // An answer with `gate` waits until the test opens that gate; once open it stays open.
  const gates = new Map();
  const gate = (name) => {
    if (!gates.has(name)) {
      let open;
      const opened = new Promise((r) => { open = r; });
      gates.set(name, { opened, open });
    }
    return gates.get(name);
  };
  window.__openBridgeGate = (name) => gate(name).open();
  window.__QUILLFEN_INVOKE__ = async (cmd, args) => {
    const call = { cmd, args: JSON.parse(JSON.stringify(args ?? {})), settled: false };
    calls.push(call);
    // Marked a task after the answer goes out: by then the page has run
    // everything that the answer set off without a timer of its own.
    const settle = () => setTimeout(() => { call.settled = true; }, 0);
    try {
      const answer = window.__bridgeAnswers[cmd];
      if (!answer) throw `unknown command ${cmd}`;
      if (answer.gate) await gate(answer.gate).opened;
      if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
      if ('error' in answer) throw answer.error;
      return JSON.parse(JSON.stringify(answer.value));
    } finally {
      settle();
    }
  };
}

export const KEYED_SETTINGS = {
  openai: { model: 'openai/gpt-5.4-mini', billing_plan: 'paid', key_exists: true, key_length: 51 },
  anthropic: { model: 'anthropic/claude-haiku-4-5', billing_plan: 'paid', key_exists: false, key_length: 0 },
  gemini: { model: 'google/gemini-3-flash-preview', billing_plan: 'paid', key_exists: false, key_length: 0 },
};

/** The usual answers of the program for a page inside the shell. */
export function shellBridge(port, extra = {}) {
  return {
    get_mcp_port: { value: port },
    set_app_locale: { value: 'en' },
    load_byok_settings: { value: KEYED_SETTINGS },
    ...extra,
  };
}

/** The recorded calls of one command, oldest first. */
export async function bridgeCalls(page, cmd) {
  return page.evaluate((name) => window.__bridgeCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
}

/** Opens a gate named by answers ({value, gate}); the calls waiting at it are answered. */
export async function openBridgeGate(page, name) {
  await page.evaluate((gateName) => window.__openBridgeGate(gateName), name);
}

/** Waits until `count` calls of one command have been answered and the page has taken the answers in. */
export async function waitBridgeSettled(page, cmd, count) {
  await page.waitForFunction(([name, n]) => window.__bridgeCalls.filter((c) => c.cmd === name && c.settled).length >= n, [cmd, count]);
}

/** Changes the stand-in's answer to one command: {value}, {error} or either with delayMs or gate. */
export async function setBridgeAnswer(page, cmd, answer) {
  await page.evaluate(([name, value]) => { window.__bridgeAnswers[name] = value; }, [cmd, answer]);
}

/**
 * Runs `body` with a fresh gateway and a fresh browser profile. `bridge` is a
 * table of command answers ({value} or {error}), or null for a plain browser.
 */
export async function withPage(options, body) {
  const pages = await startPageServer();
  let gateway;
  try {
    gateway = await startGateway(pages.origin);
  } catch (error) {
    await pages.close();
    throw error;
  }
  const profile = mkdtempSync(join(tmpdir(), 'quillfen-ui-e2e-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.QUILLFEN_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: options.viewport ?? { width: 1400, height: 820 },
      locale: options.browserLocale ?? 'en-US',
      ...(options.userAgent ? { userAgent: options.userAgent } : {}),
    });
    const bridge = options.bridge === undefined ? shellBridge(gateway.port, options.bridgeExtra) : options.bridge;
    await context.addInitScript(installPage, { port: options.port ?? gateway.port, bridge, locale: options.locale ?? null });
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    const env = { page, gateway, pages, errors, context };
    if (options.beforeLoad) await options.beforeLoad(env);
    await page.goto(`${pages.origin}${options.path ?? '/'}`);
    await body(env);
  } finally {
    await context?.close();
    await gateway.stop();
    await pages.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

/** Stores one action through the gateway's POST /log; answers the stored row. */
export async function postLog(gateway, row) {
  const response = await fetch(`${gateway.base}/log`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ agent_name: 'Claude', action_type: 'shell_execute', ...row }),
  });
  const envelope = await response.json();
  if (response.status !== 201 || envelope.success !== true) throw new Error(`POST /log failed: ${response.status} ${JSON.stringify(envelope)}`);
  return envelope.data;
}

export async function deleteLog(gateway, id) {
  const response = await fetch(`${gateway.base}/logs`, {
    method: 'DELETE',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id }),
  });
  return response.status;
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

/** The ids of the listed rows, top first. */
export async function listedIds(page) {
  return page.$$eval('tr.log-row', (rows) => rows.map((r) => Number(r.getAttribute('data-log-id'))));
}

export async function waitConnected(page) {
  await page.waitForSelector('[data-connection="connected"]', { timeout: 10000 });
}

export async function counters(page) {
  const text = async (which) => page.textContent(`[data-counter="${which}"]`);
  const num = (s) => Number(/: (\d+)/.exec(s ?? '')?.[1] ?? NaN);
  return { total: num(await text('total')), critical: num(await text('critical')), warning: num(await text('warning')) };
}
