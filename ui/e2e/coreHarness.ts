// The real core for browser tests: starts `morrowen-harness` on a throwaway
// home folder and gives the page a bridge whose `invoke` goes to it, line by
// line, over the harness's TAB-separated protocol (docs/harness.md). The
// shell's own commands are answered here, from values the test sets.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { deflateSync, crc32 } from 'node:zlib';
import type { BrowserContext } from 'playwright-core';

const HERE = fileURLToPath(new URL('.', import.meta.url));

/** How long one command may take before the test gives up on it. */
const CALL_MS = 30_000;

/**
 * The harness binary: $MORROWEN_HARNESS when set, else the one scripts/build.sh
 * builds (build/src/tools/harness/). Null when none exists.
 */
export function findHarness(): { path: string | null; tried: string[] } {
  const fromEnv = process.env.MORROWEN_HARNESS;
  const tried = fromEnv
    ? [resolve(fromEnv)]
    : [resolve(HERE, '..', '..', 'build', 'src', 'tools', 'harness', 'morrowen-harness')];
  return { path: tried.find((p) => existsSync(p)) ?? null, tried };
}

/** One call the page made through the bridge, as the test sees it. */
export interface BridgeCall {
  name: string;
  args: unknown;
  ok: boolean;
  /** The answer's JSON text, or the error text. */
  answer: string;
}

/** What the shell's own commands answer; the test changes these as it goes. */
export interface ShellAnswers {
  /** The folder chooser's answer: a path, or null for "cancelled". */
  chosenFolder: string | null;
  loginItem: boolean;
}

type Pending = { resolve: (line: { ok: boolean; json: string }) => void; reject: (e: Error) => void; timer: NodeJS.Timeout };

export class CoreHarness {
  /** The throwaway home folder; everything the core writes lands below it. */
  readonly home: string;
  readonly calls: BridgeCall[] = [];
  readonly shell: ShellAnswers = { chosenFolder: null, loginItem: false };
  stderr = '';
  private readonly root: string;
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<string, Pending>();
  private readonly eventSinks: ((name: string, payload: string) => void)[] = [];
  private nextId = 1;
  private exited: Promise<number | null>;
  private exitCode: number | null | undefined = undefined;

  private constructor(binary: string) {
    // realpath: /tmp may be a link, and the core compares canonical paths.
    this.root = realpathSync(mkdtempSync(join(tmpdir(), 'morrowen-core-e2e-')));
    this.home = join(this.root, 'home');
    const xdg = (name: string) => {
      const p = join(this.root, 'xdg', name);
      mkdirSync(p, { recursive: true, mode: 0o700 });
      return p;
    };
    mkdirSync(this.home, { recursive: true });
    const env: NodeJS.ProcessEnv = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      HOME: this.home,
      XDG_CONFIG_HOME: xdg('config'),
      XDG_DATA_HOME: xdg('data'),
      XDG_CACHE_HOME: xdg('cache'),
      XDG_STATE_HOME: xdg('state'),
      XDG_RUNTIME_DIR: xdg('runtime'),
      TMPDIR: xdg('tmp'),
      // No DISPLAY: changes carry no application name, whatever window is in front.
    };
    this.child = spawn(binary, [], { env, cwd: this.home, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((ok) => {
      this.child.on('exit', (code) => {
        this.exitCode = code;
        const why = new Error(`morrowen-harness ended (code ${code}) with requests open; stderr: ${this.stderr.trim() || '(empty)'}`);
        for (const p of this.pending.values()) {
          clearTimeout(p.timer);
          p.reject(why);
        }
        this.pending.clear();
        ok(code);
      });
      this.child.on('error', (e) => {
        this.stderr += `spawn failed: ${e.message}\n`;
        if (this.exitCode === undefined) {
          this.exitCode = null;
          ok(null);
        }
      });
    });
    // A harness that has died is reported by its exit; a write into its closed input is not an error of its own.
    this.child.stdin.on('error', () => {});
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d: string) => (this.stderr += d));
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
  }

  /** Starts the harness and waits (bounded) until it answers a first command. */
  static async start(binary: string): Promise<CoreHarness> {
    const core = new CoreHarness(binary);
    try {
      await core.call('get_settings', {}, 15_000);
    } catch (e) {
      await core.stop();
      throw new Error(`morrowen-harness (${binary}) did not start: ${(e as Error).message}`);
    }
    return core;
  }

  private onLine(line: string) {
    const fields = line.split('\t');
    if (fields[0] === '-' && fields[1] === 'event') {
      for (const sink of this.eventSinks) sink(fields[2], fields.slice(3).join('\t'));
      return;
    }
    const p = this.pending.get(fields[0]);
    if (!p || (fields[1] !== 'ok' && fields[1] !== 'err')) {
      this.stderr += `unexpected line on standard output: ${line}\n`;
      return;
    }
    this.pending.delete(fields[0]);
    clearTimeout(p.timer);
    p.resolve({ ok: fields[1] === 'ok', json: fields.slice(2).join('\t') });
  }

  /** Sends one line and waits for its answer line: the raw JSON text and whether it was "ok". */
  raw(name: string, args: unknown, ms = CALL_MS): Promise<{ ok: boolean; json: string }> {
    if (this.exitCode !== undefined) return Promise.reject(new Error(`morrowen-harness has ended; stderr: ${this.stderr.trim()}`));
    const id = `c${this.nextId++}`;
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        fail(new Error(`morrowen-harness did not answer ${name} within ${ms} ms`));
      }, ms);
      this.pending.set(id, { resolve: ok, reject: fail, timer });
      // JSON.stringify escapes line feeds and TABs inside strings: one line.
      this.child.stdin.write(`${id}\t${name}\t${JSON.stringify(args ?? {})}\n`);
    });
  }

  /** A command from the test itself (not the page): the parsed answer, or a thrown error text. */
  async call<T = unknown>(name: string, args: unknown = {}, ms = CALL_MS): Promise<T> {
    const r = await this.raw(name, args, ms);
    if (!r.ok) throw new Error(`${name} failed: ${JSON.parse(r.json) as string}`);
    return JSON.parse(r.json) as T;
  }

  onEvent(sink: (name: string, payload: string) => void) {
    this.eventSinks.push(sink);
  }

  /**
   * Connects every page of the context: `window.__morrowenInvoke` answers the
   * shell's commands here and sends the others to the harness; every event the
   * harness prints is handed to the page's listeners.
   */
  async connect(context: BrowserContext): Promise<void> {
    await context.exposeBinding('__morrowenInvoke', async (_source, name: string, argsJson: string) => {
      const args: unknown = JSON.parse(argsJson);
      let out: { ok: boolean; json: string };
      if (name.startsWith('plugin:')) {
        out = this.answerShell(name);
      } else {
        try {
          out = await this.raw(name, args);
        } catch (e) {
          out = { ok: false, json: JSON.stringify((e as Error).message) };
        }
      }
      this.calls.push({ name, args, ok: out.ok, answer: out.ok ? out.json : (JSON.parse(out.json) as string) });
      return out;
    });
    this.onEvent((name, payload) => {
      for (const page of context.pages()) {
        page.evaluate(([n, p]) => (window as unknown as BridgeWindow).__morrowenFire?.(n, p), [name, payload]).catch(() => {});
      }
    });
  }

  private answerShell(name: string): { ok: boolean; json: string } {
    switch (name) {
      case 'plugin:dialog|open_folder':
        return { ok: true, json: JSON.stringify(this.shell.chosenFolder) };
      case 'plugin:autostart|is_enabled':
        return { ok: true, json: JSON.stringify(this.shell.loginItem) };
      case 'plugin:autostart|enable':
      case 'plugin:autostart|disable':
        this.shell.loginItem = name.endsWith('|enable');
        return { ok: true, json: 'null' };
      case 'plugin:window|start_dragging':
        return { ok: true, json: 'null' };
      default:
        return { ok: false, json: JSON.stringify(`Command ${name} not found`) };
    }
  }

  /**
   * Ends the harness: closes its input, waits up to 5 s for it to finish its
   * answers, then kills it; removes the throwaway folders. Never throws.
   */
  async stop(): Promise<void> {
    if (this.exitCode === undefined) {
      this.child.stdin.end();
      const timeout = (ms: number) => new Promise<'timeout'>((ok) => setTimeout(() => ok('timeout'), ms).unref());
      if ((await Promise.race([this.exited, timeout(5000)])) === 'timeout') {
        this.child.kill('SIGKILL');
        await Promise.race([this.exited, timeout(2000)]);
      }
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

interface BridgeWindow {
  __morrowenInvoke: (name: string, argsJson: string) => Promise<{ ok: boolean; json: string }>;
  __morrowenFire?: (name: string, payloadJson: string) => void;
}

/**
 * Runs in the page before its script: the bridge the shell would inject,
 * over `__morrowenInvoke`. A failed command rejects with its error text.
 */
export const BRIDGE_SCRIPT = `(() => {
  const handlers = new Map();
  window.__morrowenFire = (name, payloadJson) => {
    const payload = JSON.parse(payloadJson);
    for (const h of [...(handlers.get(name) || [])]) h(payload);
  };
  window.__MORROWEN_BRIDGE__ = {
    invoke: async (name, args) => {
      const r = await window.__morrowenInvoke(name, JSON.stringify(args === undefined ? {} : args));
      if (!r.ok) throw JSON.parse(r.json);
      return JSON.parse(r.json);
    },
    listen: async (name, handler) => {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return () => handlers.set(name, handlers.get(name).filter((h) => h !== handler));
    },
  };
})();`;

/**
 * A w × h RGB PNG whose left half is `left` and right half `right` (colours as
 * [r, g, b]), written with no library: signature, IHDR, one IDAT, IEND.
 */
export function twoColourPng(w: number, h: number, left: number[], right: number[]): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const rows: number[] = [];
  for (let y = 0; y < h; y++) {
    rows.push(0); // filter: none
    for (let x = 0; x < w; x++) rows.push(...(x < w / 2 ? left : right));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
