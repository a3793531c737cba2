import { useEffect } from 'preact/hooks';

export function NotFound() {
  useEffect(() => {
    const before = document.title;
    document.title = '404: This page could not be found.';
    return () => {
      document.title = before === document.title ? 'Quillfen' : before;
    };
  }, []);
  return (
    <main class="not-found">
      <h1>404</h1>
      <p>This page could not be found.</p>
    </main>
  );
}
