import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import App from './App';
import { installDragRegions, previewParams } from './backend';

// Preview only: ?theme=light keeps the light palette on a dark system.
const theme = previewParams.get('theme');
if (theme !== null) document.documentElement.setAttribute('data-theme', theme);

installDragRegions();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
