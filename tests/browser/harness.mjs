// Shared pieces of the tests that run vexoproxy: free loopback ports, a program folder with its
// settings, the executable started and stopped with deadlines, a recording backend, and plain
// HTTP requests that report status, header lines and body.

import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const IMAGES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'admin', 'res', 'imagearray');

export const SKIP = 77;

export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once something accepts connections on the port; rejects after `ms`.
export async function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port} after ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function exited(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(true);
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => { clearTimeout(timer); resolve(true); });
  });
}

// A backend on a free loopback port that answers every request with its path and remembers the
// requests it got.
export async function startBackend() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    const body = `<html><body><h1>hello from backend ${req.url}</h1></body></html>`;
    res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
  const port = await freePort();
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { port, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Starts `exe` on a fresh program folder (with the admin pictures) on free service and admin ports. stop() sends SIGTERM,
// waits up to 10 s and throws when the program did not end cleanly; the folder is removed.
export async function startProxy(exe) {
  const appdir = mkdtempSync(path.join(os.tmpdir(), 'vexo-admin-e2e-'));
  const servicePort = await freePort();
  const adminPort = await freePort();
  mkdirSync(path.join(appdir, 'data', 'rules'), { recursive: true });
  cpSync(IMAGES, path.join(appdir, 'res', 'imagearray'), { recursive: true });
  writeFileSync(path.join(appdir, 'data', 'settings.ini'),
    `serviceport=${servicePort}\r\nadminport=${adminPort}\r\nbindto=127.0.0.1\r\n`);
  const child = spawn(exe, ['--headless', '--appdir', appdir], { stdio: ['ignore', 'ignore', 'inherit'] });
  try {
    await waitForPort(adminPort, 20_000);
    await waitForPort(servicePort, 20_000);
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  const data = (relative) => {
    const file = path.join(appdir, 'data', relative);
    return existsSync(file) ? readFileSync(file, 'latin1') : null;
  };
  const stop = async () => {
    child.kill('SIGTERM');
    const ended = await exited(child, 10_000);
    if (!ended) child.kill('SIGKILL');
    rmSync(appdir, { recursive: true, force: true });
    if (!ended) throw new Error('vexoproxy did not stop within 10 s of SIGTERM');
    if (child.exitCode !== 0) throw new Error(`vexoproxy exited with ${child.exitCode ?? child.signalCode}`);
  };
  return { appdir, servicePort, adminPort, data, stop };
}

// One HTTP/1.0-style exchange on a new connection: resolves to { status, headers, body }.
export function request(port, method, target, { body = '', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const all = { ...headers };
    if (method === 'POST') {
      all['Content-Type'] = 'application/x-www-form-urlencoded';
      all['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: all, agent: false,
      timeout: 15_000 }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString('latin1') }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${target} within 15 s`)));
    req.on('error', reject);
    req.end(body);
  });
}
