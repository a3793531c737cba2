// One non-interactive session of the real Claude Code command-line tool
// with a scripted model: a stand-in for the model API on a loopback port
// answers the tool's requests with a fixed series of tool uses (Read a
// file, Write one, Edit it), then with a final text. The tool runs them
// as it would for a real model, hooks and all.
//
// Usage: node claude_session.mjs <claude program> <work folder> [script]
// The script "edit" (the default) reads <work folder>/secret.env and
// writes <work folder>/notes.txt; "cd-sub" runs `cd sub` in the Bash tool
// and then reads <work folder>/app.py, a file of the project above the
// shell's new folder.
// Prints one JSON line {status, requests, stdout, stderr} and exits with
// the tool's exit code (1 when it had to be ended after 90 s).
import http from 'node:http';
import { spawn } from 'node:child_process';
import path from 'node:path';

const [claude, work, script = 'edit'] = process.argv.slice(2);
const scripts = {
  edit: [
    { name: 'Read', input: { file_path: path.join(work, 'secret.env') } },
    { name: 'Write', input: { file_path: path.join(work, 'notes.txt'), content: 'first\nTOKEN=abcdefghijklmnop\n' } },
    { name: 'Edit', input: { file_path: path.join(work, 'notes.txt'), old_string: 'first', new_string: 'second' } },
  ],
  'cd-sub': [
    { name: 'Bash', input: { command: 'cd sub', description: 'Go to sub' } },
    { name: 'Bash', input: { command: 'pwd', description: 'Show the folder' } },
    { name: 'Read', input: { file_path: path.join(work, 'sub', '..', 'app.py') } },
  ],
};
const steps = scripts[script];

let requests = 0;

function toolResults(messages) {
  let count = 0;
  for (const message of messages ?? []) {
    if (!Array.isArray(message.content)) continue;
    for (const block of message.content) if (block.type === 'tool_result') count++;
  }
  return count;
}

// The next answer: the next tool use for the main conversation (the one
// that offers the Read tool), a short text for anything else the tool asks.
function answerFor(request) {
  const offersTools = Array.isArray(request.tools) && request.tools.some((t) => t.name === 'Read');
  const done = toolResults(request.messages);
  if (offersTools && done < steps.length) {
    return { type: 'tool_use', id: `toolu_${done + 1}`, name: steps[done].name, input: steps[done].input };
  }
  return { type: 'text', text: 'Done.' };
}

function send(res, request, block) {
  const stop = block.type === 'tool_use' ? 'tool_use' : 'end_turn';
  const usage = { input_tokens: 1, output_tokens: 1 };
  const message = { id: `msg_${requests}`, type: 'message', role: 'assistant', model: request.model };
  if (!request.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ...message, content: [block], stop_reason: stop, stop_sequence: null, usage }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  event('message_start', { message: { ...message, content: [], stop_reason: null, stop_sequence: null, usage } });
  if (block.type === 'tool_use') {
    event('content_block_start', { index: 0, content_block: { ...block, input: {} } });
    event('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
  } else {
    event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: block.text } });
  }
  event('content_block_stop', { index: 0 });
  event('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 1 } });
  event('message_stop', {});
  res.end();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{}');
      return;
    }
    if (req.url.includes('count_tokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"input_tokens":1}');
      return;
    }
    requests++;
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      res.writeHead(400);
      res.end();
      return;
    }
    send(res, request, answerFor(request));
  });
});

server.listen(0, '127.0.0.1', () => {
  const child = spawn(claude, ['-p', 'Carry on.', '--permission-mode', 'acceptEdits',
    '--allowedTools', 'Read Write Edit Bash', '--output-format', 'text'], {
    cwd: work,
    env: {
      ...process.env,
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${server.address().port}`,
      ANTHROPIC_API_KEY: 'sk-ant-test-key',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const limit = setTimeout(() => child.kill('SIGKILL'), 90000);
  child.on('close', (code) => {
    clearTimeout(limit);
    server.close();
    const status = code ?? 1;
    console.log(JSON.stringify({ status, requests, stdout, stderr }));
    process.exit(status);
  });
});
