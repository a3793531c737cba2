// The list page's data: rows, counters, known agents and projects and the
// connection state of the live stream, reloaded on a reconnect, a filter
// change or a row change. Requests of a view that went away are aborted.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { apiData, healthy, isAbort } from '../../lib/api';
import { getMcpBaseUrl, PORT_CHANGED_EVENT, syncStoredMcpPort } from '../../lib/port';
import { logsPath, metricsPath, START_FILTER, type LogFilter } from '../../logs/filter';
import {
  applyStreamedRows, mergeListAnswer, readAgents, readCounters, readProjects, streamedRow, ZERO_COUNTERS, type ListState,
} from '../../logs/list-state';
import { normalizeRow, type AgentLog } from '../../logs/row';
import { createStreamBatcher, type StreamBatcher } from '../../logs/stream-batch';

export type ConnectionState = 'connected' | 'connecting' | 'disconnected';

const EMPTY: ListState = { rows: [], counters: ZERO_COUNTERS, agents: [], projects: [] };

export function useLogList(locale: string) {
  const [generation, setGeneration] = useState(0);
  const [filter, setFilter] = useState<LogFilter>(START_FILTER);
  const [list, setList] = useState<ListState>(EMPTY);
  const [loading, setLoading] = useState(true);
  const [connection, setConnection] = useState<ConnectionState>('connecting');
  const [metricsTick, setMetricsTick] = useState(0);

  const filterRef = useRef(filter);
  filterRef.current = filter;
  const localeRef = useRef(locale);
  localeRef.current = locale;
  // Rows streamed in while a list request runs; its answer may predate them.
  const streamedMeanwhile = useRef<AgentLog[] | null>(null);
  // Streamed rows wait here for the next frame and are applied together.
  const batcher = useRef<StreamBatcher<AgentLog> | null>(null);

  const reconnect = useCallback(() => setGeneration((g) => g + 1), []);

  // At open: synchronise the stored port, then reconnect; later, every port change reconnects.
  useEffect(() => {
    let gone = false;
    syncStoredMcpPort().finally(() => {
      if (!gone) reconnect();
    });
    window.addEventListener(PORT_CHANGED_EVENT, reconnect);
    return () => {
      gone = true;
      window.removeEventListener(PORT_CHANGED_EVENT, reconnect);
    };
  }, [reconnect]);

  // Known agents and projects, and the live stream with its connection state.
  useEffect(() => {
    setLoading(true);
    setConnection('connecting');
    const base = getMcpBaseUrl();
    if (base === null) {
      setConnection('disconnected');
      return;
    }
    const aborter = new AbortController();
    // A failed request changes nothing and shows no message.
    const ignore = () => {};
    apiData('/logs/agents', aborter.signal).then((data) => {
      const agents = readAgents(data);
      if (agents) setList((s) => ({ ...s, agents }));
    }, ignore);
    apiData('/logs/projects', aborter.signal).then((data) => {
      const projects = readProjects(data);
      if (projects) setList((s) => ({ ...s, projects }));
    }, ignore);

    let closed = false;
    let streamOpen = false;
    let newestCheck = 0;
    const check = (onResult: (ok: boolean) => void) => {
      const id = ++newestCheck;
      healthy(aborter.signal).then((ok) => {
        if (!closed && id === newestCheck) onResult(ok);
      });
    };
    check((ok) => setConnection(ok && streamOpen ? 'connected' : 'connecting'));

    const stream = new EventSource(`${base}/events`);
    stream.onopen = () => {
      streamOpen = true;
      setConnection('connecting');
      check((ok) => setConnection(ok ? 'connected' : 'disconnected'));
    };
    stream.onerror = () => {
      streamOpen = false;
      newestCheck += 1; // a check still running must not report the broken stream healthy
      setConnection('disconnected');
    };
    // The filter and language are read when a batch is applied: the
    // filter test always uses the current filter.
    const rows = createStreamBatcher<AgentLog>((batch) =>
      setList((s) => applyStreamedRows(s, batch, filterRef.current, localeRef.current)),
    );
    batcher.current = rows;
    stream.onmessage = (event: MessageEvent) => {
      const row = streamedRow(event.data);
      if (!row) return;
      streamedMeanwhile.current?.unshift(row);
      rows.push(row);
    };
    return () => {
      closed = true;
      stream.close();
      aborter.abort();
      // Rows already received still count.
      rows.close();
      if (batcher.current === rows) batcher.current = null;
    };
  }, [generation]);

  // Rows: on every filter change and reconnect; the old rows stay until the answer arrives.
  useEffect(() => {
    if (getMcpBaseUrl() === null) {
      setLoading(false);
      return;
    }
    const aborter = new AbortController();
    const meanwhile: AgentLog[] = [];
    streamedMeanwhile.current = meanwhile;
    apiData(logsPath(filter), aborter.signal).then(
      (data) => {
        if (Array.isArray(data)) {
          const rows = data.map(normalizeRow).filter((r): r is AgentLog => r !== null);
          // Rows still waiting are counted before the answer takes their place
          // in the list; applied after it, they would read as already listed.
          batcher.current?.flush();
          setList((s) => ({ ...s, rows: mergeListAnswer(rows, meanwhile, filterRef.current) }));
        }
        setLoading(false);
      },
      (reason) => {
        if (!isAbort(reason)) setLoading(false);
      },
    );
    return () => {
      aborter.abort();
      if (streamedMeanwhile.current === meanwhile) streamedMeanwhile.current = null;
    };
  }, [filter, generation]);

  // Counters: on reconnect, on the archive box and after each successful row change.
  const includeArchived = filter.include_archived === true;
  useEffect(() => {
    if (getMcpBaseUrl() === null) {
      setList((s) => ({ ...s, counters: ZERO_COUNTERS }));
      return;
    }
    const aborter = new AbortController();
    apiData(metricsPath(includeArchived), aborter.signal).then((data) => {
      const counters = readCounters(data);
      if (counters) setList((s) => ({ ...s, counters }));
    }, () => {});
    return () => aborter.abort();
  }, [includeArchived, generation, metricsTick]);

  const reloadCounters = useCallback(() => setMetricsTick((n) => n + 1), []);
  const removeRow = useCallback((id: number) => setList((s) => ({ ...s, rows: s.rows.filter((r) => r.id !== id) })), []);
  const replaceRow = useCallback(
    (row: AgentLog) => setList((s) => ({ ...s, rows: s.rows.map((r) => (r.id === row.id ? row : r)) })),
    [],
  );

  return { list, filter, setFilter, loading, connection, reloadCounters, removeRow, replaceRow };
}
