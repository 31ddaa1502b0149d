export default function App() {
  return <div className="app">Morrowen</div>;
}
